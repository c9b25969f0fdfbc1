#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inventory/inventory.h"
#include "common/record/client_data.h"

namespace netcheck {

inline constexpr std::string_view kBanner =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n";
inline constexpr std::string_view kPrompt = "请输入您的学校名称 (按回车确认): ";
inline constexpr std::string_view kCollecting = "正在收集网络信息，请稍候...\n";
inline constexpr std::string_view kProbeNote = "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n";
inline constexpr std::string_view kSubmitting = "正在上报至服务器...\n";
inline constexpr std::string_view kUnknownSchool = "未知学校";
// Windows, in a console window of the program's own.
inline constexpr std::string_view kExitPrompt = "按回车键退出";

// The summary printed after collection, from its leading empty line to its
// closing empty line.
std::string renderReport(const ClientData& data, const std::vector<InterfaceDetails>& details,
                         std::string_view probeDomain);

}  // namespace netcheck
