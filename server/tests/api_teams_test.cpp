// The team handlers over real HTTP: the permission matrix with an owner, a member and a
// stranger, the body rules, and the Store failures behind the fixed prefixes.
#include "api_client.hpp"

using namespace tavirex;
using apitest::errorBody;

namespace {

// n counts copies of s, not bytes: repeat("队", 40) is 40 code points but 120 bytes of UTF-8, which
// lets a case tell the two ways of counting apart. An n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// gtest constructs the fixture anew for each test, so accounts, team and triggers belong to one
// test. Within a test the team is shared by the rows of a table, and several tables depend on
// their row order because of it.
class TeamsApi : public ::testing::Test {
protected:
    // The order matters: the member's account has to exist before it can be added by address, and
    // team has to be read from the creation reply before path() builds a usable URL. A failed
    // ASSERT here makes gtest skip the test body.
    void SetUp() override {
        owner = srv.signUp("owner@example.com", "Olga");
        member = srv.signUp("member@example.com", "Max");
        stranger = srv.signUp("stranger@example.com", "Sam");
        auto r = srv.call("POST", "/api/teams", R"({"name":"核心组"})", owner.token);
        ASSERT_EQ(r.status, 201) << r.body;
        team = boost::json::parse(r.body).at("id").as_int64();
        // The specialty 接口 is the baseline that ListMembers and StoreFailures compare with later.
        r = srv.call("POST", path("/members"), R"({"email":"member@example.com","specialty":"接口"})", owner.token);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // With team = 7, path("/members") gives "/api/teams/7/members". The id is baked in when the
    // string is built, so tables that hold paths have to be set up after SetUp, inside the test
    // body.
    std::string path(std::string_view rest = {}) const { return "/api/teams/" + std::to_string(team) + std::string(rest); }
    std::string memberPath(std::int64_t uid) const { return path("/members/" + std::to_string(uid)); }
    // Reads the column straight from the database, so a check of a stored specialty doesn't depend
    // on the list handler being right.
    std::string specialtyOf(std::int64_t uid) {
        return srv.scalar("SELECT specialty FROM team_members WHERE team_id = " + std::to_string(team) +
                          " AND user_id = " + std::to_string(uid));
    }

    apitest::ApiServer srv;
    apitest::Account owner, member, stranger;
    std::int64_t team = 0;
};

// The stranger creates these teams, so the fixture's own team stays out of it. The name is
// measured before it is trimmed: three blanks pass and are answered as an empty name, while an
// empty string is refused.
TEST_F(TeamsApi, Create) {
    // Creation gives one message for every refusal in the table, be it a long, empty or missing
    // name, a wrong type or broken JSON. Renaming has a different text for the length rule.
    const std::string bad = errorBody("请填写团队名称");
    struct Case {
        std::string name;
        std::string body;
        int status;
        // Compared with the name in the reply, and just for rows that expect 201. In the 400 rows
        // the empty string is a filler, but in the row of blanks it is the real expectation.
        std::string storedName;
    };
    const Case cases[] = {
        {"40 Chinese characters", R"({"name":")" + repeat("队", 40) + "\"}", 201, repeat("队", 40)},
        {"trimmed", R"({"name":"  Alpha  Team \t"})", 201, "Alpha  Team"},
        {"only blanks", R"({"name":"   "})", 201, ""},
        {"member name in upper case", R"({"NAME":"Beta"})", 201, "Beta"},
        {"41 characters", R"({"name":")" + repeat("队", 41) + "\"}", 400, ""},
        {"empty", R"({"name":""})", 400, ""},
        {"missing", R"({})", 400, ""},
        {"not a string", R"({"name":42})", 400, ""},
        {"empty body", "", 400, ""},
        {"malformed", R"({"name":)", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = srv.call("POST", "/api/teams", c.body, stranger.token);
        // Fatal, because the steps below parse a success reply or compare a refusal, and neither
        // makes sense with the wrong status.
        ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status != 201) {
            EXPECT_EQ(r.body, bad) << c.name;
            continue;
        }
        auto id = boost::json::parse(r.body).at("id").as_int64();
        // The id can't be known beforehand, so it is taken from the reply itself. The owner member
        // is an empty string when the caller created the team.
        boost::json::object want{{"id", id}, {"name", c.storedName}, {"role", "owner"}, {"owner", ""}};
        // Boost.JSON compares objects without regard to member order, which is why the positions
        // in the raw text are checked separately below.
        EXPECT_EQ(boost::json::parse(r.body), boost::json::value(want)) << c.name;
        // Index 1 is the place right after the opening brace.
        EXPECT_EQ(r.body.find("\"id\""), 1u);  // record members in field order: id, name, role, owner
        EXPECT_LT(r.body.find("\"name\""), r.body.find("\"role\""));
        EXPECT_LT(r.body.find("\"role\""), r.body.find("\"owner\""));
    }
    // 40 characters are counted as code points, not bytes.
    auto r = srv.call("POST", "/api/teams", R"({"name":"x"})", stranger.token);
    // With the id copied from the reply, the comparison still fixes the rest byte for byte: order,
    // spacing and the absence of further members.
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(boost::json::parse(r.body).at("id").as_int64()) +
                          R"(,"name":"x","role":"owner","owner":""})");
}

// Each row sends one request three times, once per role. The bodies are valid, so a refusal can
// come only from the caller's rights.
TEST_F(TeamsApi, PermissionMatrix) {
    struct Case {
        std::string route;
        std::string method;
        std::string target;
        std::string body;
        // The columns run owner, member, stranger, while the loop below sends the requests in the
        // opposite order.
        int ownerStatus, memberStatus, strangerStatus;
        std::string refusal;
    };
    const auto specialtyBody = R"({"specialty":"x"})";
    // The added member is already in the team, so the owner's 200 in that row also covers adding
    // someone twice. The two specialty rows differ just in their target: a member may change their
    // own entry but not the owner's.
    const Case cases[] = {
        {"rename", "PATCH", path(), R"({"name":"新名字"})", 200, 403, 403, "仅团队创建者可重命名团队"},
        {"add member", "POST", path("/members"), R"({"email":"member@example.com"})", 200, 403, 403,
         "仅团队创建者可添加成员"},
        {"list members", "GET", path("/members"), "", 200, 200, 403, "仅团队成员可查看成员列表"},
        {"specialty of the member", "PUT", memberPath(member.id), specialtyBody, 200, 200, 403,
         "仅团队创建者可修改他人擅长，成员可修改自己的"},
        {"specialty of the owner", "PUT", memberPath(owner.id), specialtyBody, 200, 403, 403,
         "仅团队创建者可修改他人擅长，成员可修改自己的"},
        // Last: the owner's delete removes the team.
        {"delete", "DELETE", path(), "", 200, 403, 403, "仅团队创建者可删除团队"},
    };
    for (const auto& c : cases) {
        // The owner goes last so that the refusals are tested while the team still exists. In the
        // delete row the owner's request removes it, and a later 403 for the member would then
        // prove nothing about the member's rights.
        for (auto [who, status] : {std::pair{&stranger, c.strangerStatus}, std::pair{&member, c.memberStatus},
                                   std::pair{&owner, c.ownerStatus}}) {
            auto r = srv.call(c.method, c.target, c.body, who->token);
            EXPECT_EQ(r.status, status) << c.route << " as " << who->name << ": " << r.body;
            // The refusal text belongs to the route, not to the caller, so the member and the
            // stranger are held to the same message where both are refused.
            if (status == 403) {
                EXPECT_EQ(r.body, errorBody(c.refusal)) << c.route;
            }
        }
    }
    // Confirms through SQL that the owner's delete in the last row removed the record and did not
    // just answer 200.
    EXPECT_EQ(srv.scalar("SELECT count(*) FROM teams WHERE id = " + std::to_string(team)), "0");
}

TEST_F(TeamsApi, PermissionComesBeforeTheBody) {
    // A body that would fail its rules is answered 403 for everyone who may not act.
    const std::string longName = R"({"name":")" + repeat("x", 41) + "\"}";
    // The same 41-character name goes out twice. The member gets 403 and the owner 400, so the
    // rights are checked before the length; a valid name could not show that order.
    auto r = srv.call("PATCH", path(), longName, member.token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, errorBody("仅团队创建者可重命名团队"));
    r = srv.call("PATCH", path(), longName, owner.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("团队名称需 1-40 个字符"));
    r = srv.call("POST", path("/members"), "garbage", stranger.token);
    EXPECT_EQ(r.status, 403);
    // Caller and body are the same in this request and the next; only the target differs. The
    // owner's entry gives 403 before the text is parsed, the member's own gets as far as the
    // parser and gives 400.
    r = srv.call("PUT", memberPath(owner.id), "garbage", member.token);
    EXPECT_EQ(r.status, 403);
    r = srv.call("PUT", memberPath(member.id), "garbage", member.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody("参数错误"));
}

// The owner sends all of these requests, so a refusal stems from the id in the path and not from
// lacking rights in the fixture's team.
TEST_F(TeamsApi, PathIds) {
    const std::string badTeam = errorBody("无效的团队");
    // The fixture creates a single team, so an id 1000 higher belongs to none.
    const std::string missing = std::to_string(team + 1000);
    struct Case {
        std::string method, target, body;
        int status;
        // Left empty where the reply varies; then just the status is checked.
        std::string want;
    };
    // The whole segment has to be a signed 64-bit decimal number. 9223372036854775808 is one too
    // many, and %20 decodes to a leading blank, so both give 400. A plus sign is accepted, and -1
    // is a valid number without a team, hence 403. When both ids are bad, the team is the one
    // reported, so it is parsed first.
    const Case cases[] = {
        {"PATCH", "/api/teams/abc", R"({"name":"n"})", 400, badTeam},
        {"DELETE", "/api/teams/1.5", "", 400, badTeam},
        {"POST", "/api/teams/9223372036854775808/members", "", 400, badTeam},
        {"GET", "/api/teams/%201/members", "", 400, badTeam},
        {"PUT", "/api/teams/x/members/y", "", 400, badTeam},
        {"PUT", path("/members/abc"), "", 400, errorBody("无效的成员")},
        {"PUT", path("/members/1e3"), "", 400, errorBody("无效的成员")},
        {"GET", "/api/teams/+" + std::to_string(team) + "/members", "", 200, ""},
        // A team that does not exist is refused like someone else's.
        {"PATCH", "/api/teams/" + missing, R"({"name":"n"})", 403, errorBody("仅团队创建者可重命名团队")},
        {"DELETE", "/api/teams/" + missing, "", 403, errorBody("仅团队创建者可删除团队")},
        {"POST", "/api/teams/" + missing + "/members", R"({"email":"member@example.com"})", 403,
         errorBody("仅团队创建者可添加成员")},
        {"GET", "/api/teams/" + missing + "/members", "", 403, errorBody("仅团队成员可查看成员列表")},
        {"GET", "/api/teams/-1/members", "", 403, errorBody("仅团队成员可查看成员列表")},
    };
    for (const auto& c : cases) {
        auto r = srv.call(c.method, c.target, c.body, owner.token);
        EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.target << ": " << r.body;
        if (!c.want.empty()) {
            EXPECT_EQ(r.body, c.want) << c.method << ' ' << c.target;
        }
    }
}

// The workspace takes the team's name at creation, so both start as 核心组. Renaming touches the
// team's row alone, and the blanks around the new name are trimmed before it is stored.
TEST_F(TeamsApi, RenameKeepsTheWorkspaceName) {
    auto r = srv.call("PATCH", path(), R"({"name":"  新名字 "})", owner.token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(srv.scalar("SELECT name FROM teams WHERE id = " + std::to_string(team)), "新名字");
    EXPECT_EQ(srv.scalar("SELECT name FROM workspaces WHERE team_id = " + std::to_string(team)), "核心组");
    r = srv.call("PATCH", path(), R"({"name":""})", owner.token);
    EXPECT_EQ(r.body, errorBody("团队名称需 1-40 个字符"));
}

// The rows build on each other: the first adds Eve, the second repeats her with another specialty,
// and the checks after the loop look at what is left once the refused rows have run too.
TEST_F(TeamsApi, AddMember) {
    auto extra = srv.signUp("extra@example.com", "Eve");
    const std::string notRegistered = errorBody("该邮箱尚未注册 Tavirex 账号");
    struct Case {
        std::string name, body;
        int status;
        std::string want;
    };
    // The address is matched without regard to letter case, and the reply shows it in lower case.
    // A specialty of the wrong type is answered with the address message, although the address
    // itself is fine.
    const Case cases[] = {
        {"address in upper case", R"({"email":"EXTRA@Example.COM","specialty":"  压测   与 \t 监控 "})", 200,
         R"({"member":{"id":)" + std::to_string(extra.id) + R"(,"name":"Eve","email":"extra@example.com"},"ok":true})"},
        {"again, another specialty", R"({"email":"extra@example.com","specialty":"别的"})", 200,
         R"({"member":{"id":)" + std::to_string(extra.id) + R"(,"name":"Eve","email":"extra@example.com"},"ok":true})"},
        {"the owner", R"({"email":"owner@example.com"})", 200, ""},
        {"no account", R"({"email":"ghost@example.com"})", 404, notRegistered},
        {"not an address", R"({"email":"ghost"})", 400, errorBody("请填写成员邮箱")},
        {"missing", R"({"specialty":"x"})", 400, errorBody("请填写成员邮箱")},
        {"specialty not a string", R"({"email":"extra@example.com","specialty":1})", 400,
         errorBody("请填写成员邮箱")},
        {"empty body", "", 400, errorBody("请填写成员邮箱")},
    };
    for (const auto& c : cases) {
        auto r = srv.call("POST", path("/members"), c.body, owner.token);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (!c.want.empty()) {
            EXPECT_EQ(r.body, c.want) << c.name;
        }
    }
    // The first specialty stays, normalised; the owner keeps the owner's role.
    EXPECT_EQ(specialtyOf(extra.id), "压测 与 监控");
    // Adding the owner by address succeeded in the table, and must not have turned the role into
    // member. The query can filter by user alone because Olga belongs to just one team here.
    EXPECT_EQ(srv.scalar("SELECT role FROM team_members WHERE user_id = " + std::to_string(owner.id)), "owner");
    // Owner, member and Eve: neither the repeated address nor the owner's made a second row.
    EXPECT_EQ(srv.scalar("SELECT count(*) FROM team_members WHERE team_id = " + std::to_string(team)), "3");
}

// Asked as a plain member, who sees the addresses and roles of both people. Comparing raw text
// fixes the order of the entries, owner first, as well as the order of the fields.
TEST_F(TeamsApi, ListMembers) {
    auto r = srv.call("GET", path("/members"), {}, member.token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"members":[{"userId":)" + std::to_string(owner.id) +
                          R"(,"name":"Olga","email":"owner@example.com","role":"owner","specialty":""},{"userId":)" +
                          std::to_string(member.id) +
                          R"(,"name":"Max","email":"member@example.com","role":"member","specialty":"接口"}]})");
}

// Rows that succeed overwrite what earlier ones stored, so each value is read back right after its
// own request.
TEST_F(TeamsApi, Specialty) {
    struct Case {
        std::string name;
        // Points into the fixture, which outlives the table. who is the caller and uid the person
        // whose entry is changed.
        const apitest::Account* who;
        std::int64_t uid;
        std::string body;
        int status;
        std::string want;  // stored specialty, or the error body
    };
    // One character over the limit. A long specialty is cut to 60 and stored, whereas a team name
    // of 41 characters is refused.
    const std::string sixtyOne = repeat("擅", 61);
    // The stranger may edit their own entry as far as rights go, but has no membership row, so the
    // answer is 404 and not 403. The owner naming the stranger ends the same way. An object
    // without the member clears the specialty, while an empty body is an error.
    const Case cases[] = {
        {"member sets their own", &member, member.id, R"({"specialty":"  接口   测试 \t  压测 "})", 200,
         "接口 测试 压测"},
        {"owner sets the member's", &owner, member.id, R"({"Specialty":")" + sixtyOne + "\"}", 200,
         repeat("擅", 60)},
        {"owner sets their own", &owner, owner.id, R"({"specialty":"管理"})", 200, "管理"},
        {"missing means empty", &member, member.id, R"({})", 200, ""},
        {"member sets the owner's", &member, owner.id, R"({"specialty":"x"})", 403,
         errorBody("仅团队创建者可修改他人擅长，成员可修改自己的")},
        {"stranger sets their own", &stranger, stranger.id, R"({"specialty":"x"})", 404,
         errorBody("该成员不在团队中")},
        {"owner sets a non-member's", &owner, stranger.id, R"({"specialty":"x"})", 404,
         errorBody("该成员不在团队中")},
        {"not a string", &member, member.id, R"({"specialty":["x"]})", 400, errorBody("参数错误")},
        {"empty body", &member, member.id, "", 400, errorBody("参数错误")},
    };
    for (const auto& c : cases) {
        auto r = srv.call("PUT", memberPath(c.uid), c.body, c.who->token);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, R"({"ok":true})");
            EXPECT_EQ(specialtyOf(c.uid), c.want) << c.name;
        } else {
            EXPECT_EQ(r.body, c.want) << c.name;
        }
    }
}

TEST_F(TeamsApi, DeleteTakesTheWorkspace) {
    // Read before the delete, since afterwards no row links the team to its workspace.
    std::string wsID = srv.scalar("SELECT id FROM workspaces WHERE team_id = " + std::to_string(team));
    ASSERT_FALSE(wsID.empty());
    // Shows that the member could open the workspace, so the 403 below is the effect of the
    // delete.
    EXPECT_EQ(srv.call("GET", "/api/workspaces/" + wsID, {}, member.token).status, 200);
    auto r = srv.call("DELETE", path(), {}, owner.token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    for (const auto* who : {&owner, &member}) {
        r = srv.call("GET", "/api/workspaces/" + wsID, {}, who->token);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, errorBody("无权访问该空间"));
        auto me = boost::json::parse(srv.call("GET", "/api/me", {}, who->token).body);
        // Both people were in this team alone. An empty list of teams is written as null, not as
        // an empty array.
        EXPECT_TRUE(me.at("teams").is_null());
        // The personal workspace remains.
        EXPECT_EQ(me.at("workspaces").as_array().size(), 1u);
    }
    r = srv.call("GET", path("/members"), {}, owner.token);
    EXPECT_EQ(r.status, 403);
}

TEST_F(TeamsApi, StoreFailures) {
    struct Case {
        std::string trigger, event, method, target, body, want;
    };
    // The triggers make SQLite refuse the statement with the text boom, which has to appear after
    // the handler's own prefix. The fixed prefix tells the operations apart.
    const Case cases[] = {
        {"t1", "INSERT ON teams", "POST", "/api/teams", R"({"name":"n"})", "创建失败：boom"},
        {"t2", "UPDATE ON teams", "PATCH", path(), R"({"name":"n"})", "重命名失败：boom"},
        {"t3", "DELETE ON teams", "DELETE", path(), "", "删除失败：boom"},
    };
    for (const auto& c : cases) {
        srv.failOn(c.trigger, c.event, "boom");
        // Sent as the owner with a valid body, so the request passes the checks before the Store
        // and fails in the Store itself.
        auto r = srv.call(c.method, c.target, c.body, owner.token);
        EXPECT_EQ(r.status, 500) << c.target;
        EXPECT_EQ(r.body, errorBody(c.want));
        // Dropped before the next row so that one source of failure is active at a time. The
        // refused delete has to leave the team in place, as the requests after the loop still use
        // it.
        srv.dropTrigger(c.trigger);
    }
    // A failed insertion of the membership reads as an address without an account.
    srv.failOn("t4", "INSERT ON team_members", "boom");
    // The stranger does have an account, so the 404 comes from the failed insertion and not from
    // an unknown address.
    auto r = srv.call("POST", path("/members"), R"({"email":"stranger@example.com"})", owner.token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("该邮箱尚未注册 Tavirex 账号"));
    srv.dropTrigger("t4");
    srv.failOn("t5", "UPDATE ON team_members", "boom");
    // Likewise the member does belong to the team; the failed update is what yields the message
    // about a person who isn't in it.
    r = srv.call("PUT", memberPath(member.id), R"({"specialty":"x"})", owner.token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("该成员不在团队中"));
    srv.dropTrigger("t5");
    // Nothing was changed by the refusals.
    EXPECT_EQ(srv.scalar("SELECT name FROM teams WHERE id = " + std::to_string(team)), "核心组");
    EXPECT_EQ(specialtyOf(member.id), "接口");
}

}  // namespace
