// Teams: creation, renaming, deletion, members and their specialties.
#include "api/api.hpp"
#include "api/internal.hpp"
#include "api/messages.hpp"
#include "api/records.hpp"
#include "api/text.hpp"
#include "httpkit/bind.hpp"
#include "httpkit/json.hpp"

namespace tavirex::api {

namespace asio = boost::asio;
using httpkit::Context;

namespace {

// The team name body: "name", 1 to 40 characters as sent, then trimmed.
std::optional<std::string> bindTeamName(std::string_view body) {
    std::string name;
    httpkit::Binder b(body);
    // The limits apply to the text before trimming, so 40 letters followed by two blanks count as
    // 42 and are refused.
    b.field("name", name, {.required = true, .min = 1, .max = 40});
    // One empty result covers a missing name, a bad length and an unreadable body; each caller
    // picks its own message.
    if (!b.ok()) return std::nullopt;
    return std::string(trimSpace(name));
}

}  // namespace

// Needs no team check, as the signed-in user is the one the team is created for. Answers 201 with
// the bare team record.
asio::awaitable<void> API::handleCreateTeam(Context& ctx, const store::User& u) {
    auto name = bindTeamName(ctx.req().body);
    if (!name) co_return fail(ctx, 400, msg::teamNameRequired);
    auto team = co_await store_->CreateTeam(u.ID, std::move(*name));
    if (!team) co_return fail(ctx, 500, msg::createFailed, team.error());
    httpkit::JsonWriter w;
    writeTeam(w, *team);
    ctx.json(201, w.take());
}

// Ownership is settled before the body is read, so a non-owner gets 403 even with an invalid name.
asio::awaitable<void> API::handleRenameTeam(Context& ctx, const store::User& u) {
    auto id = parseID(ctx.param("id"));
    if (!id) co_return fail(ctx, 400, msg::badTeam);
    auto owner = co_await store_->IsTeamOwner(*id, u.ID);
    // `!owner` is a failed look-up and `!*owner` a plain no. Both answer 403, and the first test
    // must come first because the second reads the value.
    if (!owner || !*owner) co_return fail(ctx, 403, msg::onlyOwnerRenames);
    auto name = bindTeamName(ctx.req().body);
    if (!name) co_return fail(ctx, 400, msg::teamNameLength);
    if (auto err = co_await store_->RenameTeam(*id, std::move(*name)))
        co_return fail(ctx, 500, msg::renameFailed, err);
    answerOK(ctx);
}

asio::awaitable<void> API::handleDeleteTeam(Context& ctx, const store::User& u) {
    auto id = parseID(ctx.param("id"));
    if (!id) co_return fail(ctx, 400, msg::badTeam);
    auto owner = co_await store_->IsTeamOwner(*id, u.ID);
    if (!owner || !*owner) co_return fail(ctx, 403, msg::onlyOwnerDeletes);
    if (auto err = co_await store_->DeleteTeam(*id)) co_return fail(ctx, 500, msg::deleteFailed, err);
    answerOK(ctx);
}

// Answers {"member":{...},"ok":true} with the user that the Store returned for the email.
asio::awaitable<void> API::handleAddMember(Context& ctx, const store::User& u) {
    auto id = parseID(ctx.param("id"));
    if (!id) co_return fail(ctx, 400, msg::badTeam);
    auto owner = co_await store_->IsTeamOwner(*id, u.ID);
    if (!owner || !*owner) co_return fail(ctx, 403, msg::onlyOwnerAdds);

    std::string email, specialty;
    httpkit::Binder b(ctx.req().body);
    // Only the email is marked required; `specialty` starts out empty.
    b.field("email", email, {.required = true, .email = true}).field("specialty", specialty);
    if (!b.ok()) co_return fail(ctx, 400, msg::memberEmailRequired);

    // The email is lowered before the look-up, so one typed in capitals is searched in lower case.
    // The specialty has its blanks collapsed and is cut to 60 code points.
    auto member = co_await store_->AddTeamMember(*id, lowerUnicode(email), trimSpecialty(specialty));
    if (!member) co_return fail(ctx, 404, msg::emailNotRegistered);
    httpkit::JsonWriter w;
    w.begin_object().key("member");
    // Fills the value of the "member" key opened just before, so nothing may be written between
    // the two.
    writeUser(w, *member);
    w.member("ok", true).end_object();
    ctx.json(200, w.take());
}

// Open to members, not just the owner, unlike renaming, deleting and adding.
asio::awaitable<void> API::handleListMembers(Context& ctx, const store::User& u) {
    auto id = parseID(ctx.param("id"));
    if (!id) co_return fail(ctx, 400, msg::badTeam);
    auto member = co_await store_->IsTeamMember(*id, u.ID);
    if (!member || !*member) co_return fail(ctx, 403, msg::onlyMembersList);
    auto members = co_await store_->TeamMembers(*id);
    if (!members) co_return fail(ctx, 500, members.error().message());
    httpkit::JsonWriter w;
    w.begin_object().key("members");
    // An empty list comes out as null, not [].
    writeList(w, *members, writeTeamMember);
    w.end_object();
    ctx.json(200, w.take());
}

// An owner may change the specialty of others in the team; anyone else may change only their own.
asio::awaitable<void> API::handleUpdateSpecialty(Context& ctx, const store::User& u) {
    auto id = parseID(ctx.param("id"));
    if (!id) co_return fail(ctx, 400, msg::badTeam);
    auto uid = parseID(ctx.param("uid"));
    if (!uid) co_return fail(ctx, 400, msg::badMember);
    auto owner = co_await store_->IsTeamOwner(*id, u.ID);
    // A failed look-up answers 500 here, apart from the 403 below, since not being the owner is no
    // refusal by itself.
    if (!owner) co_return fail(ctx, 500, owner.error().message());
    // User 7, not the owner, passes for /members/7 and gets 403 for /members/9.
    if (!*owner && *uid != u.ID) co_return fail(ctx, 403, msg::specialtyForbidden);

    std::string specialty;
    httpkit::Binder b(ctx.req().body);
    b.field("specialty", specialty);
    if (!b.ok()) co_return fail(ctx, 400, msg::badParams);

    // Whatever error the Store returns is answered as 404, without its text.
    if (auto err = co_await store_->UpdateMemberSpecialty(*id, *uid, trimSpecialty(specialty)))
        co_return fail(ctx, 404, msg::notAMember);
    answerOK(ctx);
}

}  // namespace tavirex::api
