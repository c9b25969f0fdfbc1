# Writes OUTPUT, a C++ source holding each file of TEMPLATES (a ;-list) as
# bytes, found by its file name through FUNCTION() (default adminTemplate),
# declared in HEADER (default admin/templates.h).
if(NOT FUNCTION)
  set(FUNCTION adminTemplate)
endif()
if(NOT HEADER)
  set(HEADER admin/templates.h)
endif()
set(body "")
set(entries "")
set(index 0)
foreach(path IN LISTS TEMPLATES)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kTemplate${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kTemplate${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Made by embed_templates.cmake; do not edit.
#include \"${HEADER}\"

#include <utility>

namespace netcheck::server {
namespace {
${body}
const std::pair<std::string_view, std::string_view> kTemplates[] = {
${entries}};
}  // namespace

std::string_view ${FUNCTION}(std::string_view name) {
  for (const auto& [fileName, text] : kTemplates) {
    if (fileName == name) return text;
  }
  return {};
}

}  // namespace netcheck::server
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
