// The messages that the Account API answers with, word for word. Prefixes that end in the
// full-width colon are followed directly by the Store's error text.
#pragma once

#include <string_view>

namespace tavirex::api::msg {

// Sign-in check.
inline constexpr std::string_view notSignedIn = "未登录";
// Answered when a token was sent but the Store gave no user for it; a request without a token gets
// notSignedIn.
inline constexpr std::string_view signInExpired = "登录已失效";

// Accounts.
inline constexpr std::string_view registerInvalid = "请填写有效邮箱与至少 6 位密码";
inline constexpr std::string_view emailTaken = "该邮箱已注册";
// Prefix for a failed team creation: the error text "x" gives "创建失败：x", with no blank added.
inline constexpr std::string_view createFailed = "创建失败：";
inline constexpr std::string_view issueTokenFailed = "签发令牌失败";
inline constexpr std::string_view loginInvalid = "请填写邮箱与密码";
inline constexpr std::string_view wrongCredentials = "邮箱或密码不正确";

// Teams.
inline constexpr std::string_view teamNameRequired = "请填写团队名称";
inline constexpr std::string_view badTeam = "无效的团队";
inline constexpr std::string_view badMember = "无效的成员";
inline constexpr std::string_view onlyOwnerRenames = "仅团队创建者可重命名团队";
// The renaming answer to a refused name; creation answers the same refusal with teamNameRequired.
// The 1-40 repeats the limits in bindTeamName, so change both together.
inline constexpr std::string_view teamNameLength = "团队名称需 1-40 个字符";
inline constexpr std::string_view renameFailed = "重命名失败：";
inline constexpr std::string_view onlyOwnerDeletes = "仅团队创建者可删除团队";
inline constexpr std::string_view deleteFailed = "删除失败：";
inline constexpr std::string_view onlyOwnerAdds = "仅团队创建者可添加成员";
inline constexpr std::string_view memberEmailRequired = "请填写成员邮箱";
// Sent with 404 for whatever reason AddTeamMember returns no user.
inline constexpr std::string_view emailNotRegistered = "该邮箱尚未注册 Tavirex 账号";
inline constexpr std::string_view onlyMembersList = "仅团队成员可查看成员列表";
inline constexpr std::string_view specialtyForbidden = "仅团队创建者可修改他人擅长，成员可修改自己的";
inline constexpr std::string_view badParams = "参数错误";
inline constexpr std::string_view notAMember = "该成员不在团队中";

// Workspaces.
inline constexpr std::string_view badWorkspace = "无效的空间";
// Covers both a plain refusal and an access check that failed in the Store.
inline constexpr std::string_view workspaceForbidden = "无权访问该空间";
inline constexpr std::string_view workspaceNotFound = "空间不存在";
inline constexpr std::string_view dataRequired = "缺少数据体";
// Shared by the two 413 answers of handlePutWorkspace; the figure has to follow maxWorkspaceBytes.
inline constexpr std::string_view dataTooLarge = "工作区数据超过 20MB 上限";
inline constexpr std::string_view saveFailed = "保存失败：";

// Mock publishing.
inline constexpr std::string_view endpointsRequired = "缺少 endpoints";
// The 200 is plain text here and has to follow maxMockEndpoints.
inline constexpr std::string_view tooManyEndpoints = "单空间最多发布 200 个 Mock 接口";
// 2592000 is 30 * 24 * 3600 and has to follow maxMockTTLSeconds.
inline constexpr std::string_view ttlOutOfRange = "ttlSeconds 需在 0～2592000（30 天）之间";
inline constexpr std::string_view publishFailed = "发布失败：";
inline constexpr std::string_view setTTLFailed = "设置 TTL 失败：";
inline constexpr std::string_view revokeFailed = "作废失败：";
inline constexpr std::string_view localPublishRemote = "本机联调发布仅允许从 127.0.0.1 / ::1 调用";
inline constexpr std::string_view localStatusRemote = "本机联调状态仅允许从 127.0.0.1 / ::1 调用";
inline constexpr std::string_view localRevokeRemote = "本机联调作废仅允许从 127.0.0.1 / ::1 调用";
inline constexpr std::string_view localInitFailed = "本地 Mock 空间初始化失败：";

}  // namespace tavirex::api::msg
