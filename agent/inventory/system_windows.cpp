// The inventory's system calls on Windows.

// winsock2.h must come before windows.h and iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdio>
#include <memory>
#include <utility>

#include "inventory/adapter_list_windows.h"
#include "inventory/system_access.h"
#include "windows/text_conversion.h"

namespace netcheck {
namespace {

// Owns one kernel handle and closes it when it goes.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  // The moved-from object holds INVALID_HANDLE_VALUE, so its destructor closes nothing.
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  // Both null and INVALID_HANDLE_VALUE count as no handle; reset closes only a real one and then
  // leaves the invalid value.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Owns one socket and closes it when it goes.
class UniqueSocket {
 public:
  // May hold INVALID_SOCKET, in which case the destructor closes nothing.
  explicit UniqueSocket(SOCKET s) : socket_(s) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

// The adapter list; the buffer is grown when the list grew between the calls.
std::unique_ptr<unsigned char[]> adapterList() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
  // 16 KiB is the first guess; on ERROR_BUFFER_OVERFLOW GetAdaptersAddresses writes the size it
  // needs into size, so the next attempt allocates that much.
  ULONG size = 16 * 1024;
  // Four attempts cover a list that grows again between calls; after them, as on ERROR_NO_DATA or
  // any other error, the result is null and the listing fails.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto buffer = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
    ULONG result = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, list, &size);
    if (result == NO_ERROR) return buffer;
    if (result == ERROR_NO_DATA) return nullptr;
    if (result != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

// One argument of a command line as CommandLineToArgvW reads it back.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
  // A non-empty argument without space, tab or quote goes in bare; an empty one becomes "" so it
  // still counts as an argument.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  // Backslashes are counted, not copied, because their meaning depends on what follows: before a
  // quote each doubles and one more escapes the quote; before anything else they stay as they are.
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// An inheritable handle on NUL, for the child's standard input or error.
UniqueHandle openNul(DWORD access) {
  // Inheritable so the child can receive it; InheritedHandles still decides which inheritable
  // handles reach the child.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));
}

// The attribute list that hands the child exactly these handles and no other
// inheritable handle of this process (a socket of the report client, say).
class InheritedHandles {
 public:
  // handles_ is kept as a member because the attribute list refers to its storage instead of
  // copying it, so the vector must live as long as the list.
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    // This first call only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) != FALSE;
    if (!ok_) return;
    // Set once initialization succeeds so the destructor deletes only an initialized list, even
    // when the update then fails.
    initialized_ = true;
    ok_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialized_) DeleteProcThreadAttributeList(list_);
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool initialized_ = false;
  bool ok_ = false;
};

}  // namespace

std::optional<std::vector<SystemInterface>> listSystemInterfaces() {
  std::unique_ptr<unsigned char[]> list = adapterList();
  if (!list) return std::nullopt;
  return interfacesFromAdapterList(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.get()));
}

std::optional<IPAddress> localAddressToward(const IPAddress& destination, std::uint16_t port) {
  sockaddr_storage remote{};
  int remoteLength = static_cast<int>(socketAddressFor(destination, port, remote));
  UniqueSocket s(WSASocketW(remote.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0));
  if (s.get() == INVALID_SOCKET) return std::nullopt;
  // Made non-inheritable so a child started by captureProgramOutput cannot hold this socket.
  SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&remote), remoteLength) != 0) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  int localLength = sizeof local;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    return std::nullopt;
  }
  return ipFromSockaddr(reinterpret_cast<const sockaddr*>(&local));
}

// Windows has no resolver file; each adapter lists its own DNS servers.
std::optional<std::string> readResolverFile() { return std::nullopt; }

std::optional<std::string> readWholeFile(const char* path) {
  // The UTF-8 path is widened so non-ASCII paths open; binary mode keeps the bytes as stored.
  std::FILE* file = _wfopen(wideFromUTF8(path).c_str(), L"rb");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  // fread returns 0 both at the end and on error; ferror tells them apart.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return content;
}

bool isExecutableFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wideFromUTF8(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // Any existing entry that is not a directory counts.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::string> captureProgramOutput(const std::string& programPath,
                                                const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readRaw = nullptr;
  HANDLE writeRaw = nullptr;
  // Both ends start inheritable; the read end is made non-inheritable next so the child gets only
  // the write end.
  if (!CreatePipe(&readRaw, &writeRaw, &inheritable, 0)) return std::nullopt;
  UniqueHandle readEnd(readRaw);
  UniqueHandle writeEnd(writeRaw);
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  // stdin and stderr go to NUL, so stdout is the only pipe and reading it alone cannot leave the
  // child stuck on stderr.
  UniqueHandle input = openNul(GENERIC_READ);
  UniqueHandle errors = openNul(GENERIC_WRITE);
  if (!input.valid() || !errors.valid()) return std::nullopt;

  std::wstring commandLine;
  for (const std::string& argument : arguments) {
    if (!commandLine.empty()) commandLine += L' ';
    appendQuoted(commandLine, wideFromUTF8(argument));
  }
  std::wstring application = wideFromUTF8(programPath);

  PROCESS_INFORMATION process{};
  {
    // Restricts inheritance to these three handles although bInheritHandles is TRUE below; the
    // block ends the list's life right after CreateProcessW.
    InheritedHandles handed({input.get(), writeEnd.get(), errors.get()});
    if (!handed.ok()) return std::nullopt;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = errors.get();
    startup.lpAttributeList = handed.get();
    // The program by its absolute path, never searched for; no window of its
    // own when this program has none.
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
      return std::nullopt;
    }
  }
  // The process handle is kept for the wait; the thread handle is not needed.
  UniqueHandle processHandle(process.hProcess);
  CloseHandle(process.hThread);
  // Only the child may hold the write end, or the reads below never end.
  writeEnd.reset();
  // The child holds its own copies by now.
  input.reset();
  errors.reset();

  std::string output;
  char buffer[65536];
  DWORD lastError = ERROR_SUCCESS;
  // All output is read before the wait, so a child writing more than the pipe holds is never left
  // blocked while this process waits on it.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(readEnd.get(), buffer, sizeof buffer, &got, nullptr)) {
      lastError = GetLastError();
      break;
    }
    if (got == 0) break;
    output.append(buffer, got);
  }
  readEnd.reset();
  if (WaitForSingleObject(processHandle.get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  // Starts nonzero so it never reads as success unless GetExitCodeProcess sets it.
  DWORD exitCode = 1;
  if (!GetExitCodeProcess(processHandle.get(), &exitCode)) return std::nullopt;
  // The pipe ends as ERROR_BROKEN_PIPE once the child has closed its end.
  if (lastError != ERROR_BROKEN_PIPE && lastError != ERROR_SUCCESS) return std::nullopt;
  // Output is returned only for exit code 0.
  if (exitCode != 0) return std::nullopt;
  return output;
}

}  // namespace netcheck
