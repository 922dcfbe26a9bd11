// Sign-up, sign-in, sign-out, the profile and the sign-in check, over real HTTP.
#include <ctime>

#include "api_client.hpp"

using namespace tavirex;
using apitest::errorBody;

namespace {

// Checks the account endpoints by sending requests to the server each test's fixture holds and
// comparing status codes and answers. Accounts come from srv.signUp, and their id, name, email and
// token go into later requests and expected bodies. Where requests alone cannot produce or show a
// state, the tests go to the database: exec and scalar work on rows, while failOn and dropTrigger
// make a chosen statement fail and work again. Many bodies are compared as raw text, so member
// order and escaping are part of what is tested.
class AccountApi : public ::testing::Test {
protected:
    apitest::ApiServer srv;
};

// Builds the user object in the order the server writes it. The name is inserted without escaping,
// so this suits only accounts whose name needs none.
std::string userJson(const apitest::Account& a) {
    return R"({"id":)" + std::to_string(a.id) + R"(,"name":")" + a.name + R"(","email":")" + a.email + "\"}";
}

TEST_F(AccountApi, RegisterBinding) {
    // Every rejected body gets this one message, whichever member was at fault.
    const std::string bad = errorBody("请填写有效邮箱与至少 6 位密码");
    struct Case {
        std::string name;
        std::string body;
        int status;
    };
    // The minimum password length counts characters, not bytes: five Chinese characters take 15
    // bytes in UTF-8 and are still refused, while six pass. Blanks count as characters too. Each
    // accepted case uses its own address, because a repeated one would be answered with 409.
    const Case cases[] = {
        {"plain", R"({"email":"a1@example.com","password":"secret"})", 201},
        {"members in any case", R"({"EMAIL":"a2@example.com","PassWord":"secret"})", 201},
        {"six blanks", R"({"email":"a3@example.com","password":"      "})", 201},
        {"six Chinese characters", R"({"email":"a4@example.com","password":"密码密码密码"})", 201},
        {"unknown members ignored", R"({"email":"a5@example.com","password":"secret","admin":true})", 201},
        {"only the first value is read", R"({"email":"a6@example.com","password":"secret"} trailing {)", 201},
        {"null name", R"({"name":null,"email":"a7@example.com","password":"secret"})", 201},
        {"five characters", R"({"email":"b1@example.com","password":"12345"})", 400},
        {"five Chinese characters", R"({"email":"b2@example.com","password":"密码密码密"})", 400},
        {"no password", R"({"email":"b3@example.com"})", 400},
        {"no email", R"({"password":"secret"})", 400},
        {"domain without a dot", R"({"email":"b4@localhost","password":"secret"})", 400},
        {"no at sign", R"({"email":"b5.example.com","password":"secret"})", 400},
        {"email of the wrong type", R"({"email":5,"password":"secret"})", 400},
        {"password of the wrong type", R"({"email":"b6@example.com","password":123456})", 400},
        {"name of the wrong type", R"({"name":1,"email":"b7@example.com","password":"secret"})", 400},
        {"empty body", "", 400},
        {"not JSON", "email=b8@example.com&password=secret", 400},
        {"an array", R"([{"email":"b9@example.com","password":"secret"}])", 400},
    };
    for (const auto& c : cases) {
        // The body is declared as text/plain on purpose: the accepted cases show that it is read
        // as JSON whatever the header says.
        auto r = srv.call("POST", "/api/auth/register", c.body, {}, {{"Content-Type", "text/plain"}});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(r.body, bad) << c.name;
        }
    }
}

TEST_F(AccountApi, RegisterAnswerAndNames) {
    // With no name given, the part of the address before the at sign becomes the name and keeps
    // its capitals, while the email itself comes back in lower case.
    auto r = srv.call("POST", "/api/auth/register", R"({"email":"Alice.Smith@Example.COM","password":"secret"})");
    ASSERT_EQ(r.status, 201);
    auto v = boost::json::parse(r.body);
    std::string token(v.at("token").as_string());
    EXPECT_TRUE(apitest::isHex(token, 64)) << token;
    std::int64_t id = v.at("user").at("id").as_int64();
    // Token and id cannot be known beforehand, so they are taken from the answer and put into the
    // expected text; everything around them is still compared exactly.
    EXPECT_EQ(r.body, R"({"token":")" + token + R"(","user":{"id":)" + std::to_string(id) +
                          R"(,"name":"Alice.Smith","email":"alice.smith@example.com"}})");

    struct Case {
        std::string name, email, wantName, wantEmail;
    };
    // The name is trimmed first, and U+3000, the ideographic space, counts as blank: a name of
    // only such characters falls back to the address, giving "Carol". Lower-casing reaches beyond
    // ASCII, as Ü shows. In the last case the doubled backslashes stand for the literal escapes
    // the server writes for the three HTML characters.
    const Case cases[] = {
        {"  Bob  ", "bob@example.com", "Bob", "bob@example.com"},
        {" \t\u3000 ", "Carol@Example.com", "Carol", "carol@example.com"},
        {"陈 小明", "ÜBER@Example.DE", "陈 小明", "über@example.de"},
        {"<b>&", "esc@example.com", "\\u003cb\\u003e\\u0026", "esc@example.com"},
    };
    for (const auto& c : cases) {
        // Serialized through the library because the names hold a tab, which may not stand raw in
        // a JSON string.
        boost::json::object o{{"name", c.name}, {"email", c.email}, {"password", "secret"}};
        auto rr = srv.call("POST", "/api/auth/register", boost::json::serialize(o));
        ASSERT_EQ(rr.status, 201) << rr.body;
        auto vv = boost::json::parse(rr.body);
        // Searches the raw text, since parsing would turn the escapes back into characters and
        // hide whether they were sent.
        EXPECT_NE(rr.body.find(R"("name":")" + c.wantName + R"(","email":")" + c.wantEmail + "\""),
                  std::string::npos)
            << rr.body;
        EXPECT_EQ(vv.at("user").at("email").as_string(), c.wantEmail);
    }
}

TEST_F(AccountApi, RegisterConflicts) {
    srv.signUp("dup@example.com");
    const std::string taken = errorBody("该邮箱已注册");
    // The address was registered in lower case; the other spellings must collide with it as well.
    for (std::string email : {"dup@example.com", "DUP@Example.com", "Dup@EXAMPLE.COM"}) {
        auto r = srv.call("POST", "/api/auth/register", R"({"email":")" + email + R"(","password":"secret"})");
        EXPECT_EQ(r.status, 409) << email;
        EXPECT_EQ(r.body, taken);
    }
    // The reserved owner of the local-mock workspace cannot be signed up for, in any case.
    for (std::string email : {"local-mock@tavirex.invalid", "LOCAL-MOCK@Tavirex.Invalid"}) {
        auto r = srv.call("POST", "/api/auth/register", R"({"email":")" + email + R"(","password":"secret"})");
        EXPECT_EQ(r.status, 409) << email;
        EXPECT_EQ(r.body, taken);
    }
    // No users row holds the reserved address, so the 409 does not come from finding a duplicate,
    // and the refused attempts have left no row behind.
    EXPECT_EQ(srv.scalar("SELECT count(*) FROM users WHERE lower(email) = 'local-mock@tavirex.invalid'"), "0");
}

TEST_F(AccountApi, RegisterStoreFailures) {
    // The arguments are the trigger's name, the event it blocks and the error text it raises. The
    // name is what dropTrigger needs later.
    srv.failOn("no_users", "INSERT ON users", "users are read-only");
    auto r = srv.call("POST", "/api/auth/register", R"({"email":"f1@example.com","password":"secret"})");
    EXPECT_EQ(r.status, 500);
    // A failed account insert passes the database's text on after a fixed prefix. A failed token
    // insert, below, answers with fixed text only.
    EXPECT_EQ(r.body, errorBody("创建失败：users are read-only"));
    srv.dropTrigger("no_users");

    srv.failOn("no_tokens", "INSERT ON tokens", "no tokens today");
    r = srv.call("POST", "/api/auth/register", R"({"email":"f2@example.com","password":"secret"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("签发令牌失败"));
    // The account stays created.
    EXPECT_EQ(srv.scalar("SELECT count(*) FROM users WHERE email = 'f2@example.com'"), "1");
    r = srv.call("POST", "/api/auth/login", R"({"email":"f2@example.com","password":"secret"})");
    // The password is right, so the sign-in gets as far as issuing a token and fails there with
    // the same answer as sign-up.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("签发令牌失败"));
    srv.dropTrigger("no_tokens");

    // With the trigger gone, the account left by the failed sign-up can be used with its original
    // password.
    r = srv.call("POST", "/api/auth/login", R"({"email":"f2@example.com","password":"secret"})");
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(AccountApi, Login) {
    auto a = srv.signUp("login@example.com", "Lee", "秘密秘密秘密");
    // A wrong password and an unknown address share this message, so the answer does not tell
    // whether an account exists.
    const std::string wrong = errorBody("邮箱或密码不正确");
    const std::string bad = errorBody("请填写邮箱与密码");
    struct Case {
        std::string name;
        std::string body;
        int status;
        std::string want;  // exact body unless empty
    };
    // Sign-in asks only that a password is present, not that it has six characters: "x" reaches
    // the comparison and gets 401, while a missing one gets 400. The case with a trailing blank
    // shows that passwords are not trimmed.
    const Case cases[] = {
        {"exact", R"({"email":"login@example.com","password":"秘密秘密秘密"})", 200, ""},
        {"address in upper case", R"({"email":"LOGIN@EXAMPLE.COM","password":"秘密秘密秘密"})", 200, ""},
        {"wrong password", R"({"email":"login@example.com","password":"秘密秘密秘"})", 401, wrong},
        {"password with a blank", R"({"email":"login@example.com","password":"秘密秘密秘密 "})", 401, wrong},
        {"no account", R"({"email":"nobody@example.com","password":"秘密秘密秘密"})", 401, wrong},
        {"short password is not a binding error", R"({"email":"login@example.com","password":"x"})", 401, wrong},
        {"no password", R"({"email":"login@example.com"})", 400, bad},
        {"domain without a dot", R"({"email":"login@example","password":"x"})", 400, bad},
        {"empty body", "", 400, bad},
        {"wrong type", R"({"email":"login@example.com","password":false})", 400, bad},
    };
    std::vector<std::string> tokens;
    for (const auto& c : cases) {
        auto r = srv.call("POST", "/api/auth/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // An empty want marks the successful cases, whose body holds a fresh token and is checked
        // below.
        if (!c.want.empty()) {
            EXPECT_EQ(r.body, c.want) << c.name;
        }
        if (r.status == 200) {
            auto v = boost::json::parse(r.body);
            std::string token(v.at("token").as_string());
            EXPECT_TRUE(apitest::isHex(token, 64));
            EXPECT_EQ(r.body, R"({"token":")" + token + R"(","user":)" + userJson(a) + "}");
            tokens.push_back(token);
        }
    }
    // Every token handed out stays valid, the sign-up one included.
    tokens.push_back(a.token);
    // Two cases sign in successfully and the sign-up token makes three. The assertion stops the
    // test before the indexing below could run past the end.
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_NE(tokens[0], tokens[1]);
    for (const auto& t : tokens) EXPECT_EQ(srv.call("GET", "/api/me", {}, t).status, 200);
}

TEST_F(AccountApi, SignInCheck) {
    auto a = srv.signUp("auth@example.com");
    // This message means that no token was found in the header; the next one means that a token
    // was found but is not valid.
    const std::string none = errorBody("未登录");
    const std::string expired = errorBody("登录已失效");
    struct Case {
        std::string name;
        // Optional, so that a request without the header and one with an empty header can be told
        // apart.
        std::optional<std::string> authorization;
        int status;
        std::string want;
    };
    // The scheme is matched in exact case and needs no blank after it, and blanks around the token
    // are dropped. A bare token passes too. With "bearer" or "Basic" nothing is recognised as the
    // scheme, so the request counts as carrying an unknown token and gets the expired message, not
    // the one for a missing token.
    const Case cases[] = {
        {"no header", std::nullopt, 401, none},
        {"empty header", "", 401, none},
        {"scheme alone", "Bearer", 401, none},
        {"scheme and blanks", "Bearer  \t ", 401, none},
        {"bare token", a.token, 200, ""},
        {"scheme and token", "Bearer " + a.token, 200, ""},
        {"no blank after the scheme", "Bearer" + a.token, 200, ""},
        {"several blanks and a tab", "Bearer   \t" + a.token + "  ", 200, ""},
        {"scheme in lower case", "bearer " + a.token, 401, expired},
        {"another scheme", "Basic " + a.token, 401, expired},
        {"unknown token", "Bearer " + std::string(64, 'a'), 401, expired},
        {"token in upper case", "Bearer " + [&] {
             std::string t = a.token;
             // The cast to unsigned char is required because toupper is undefined for negative
             // values. Tokens are compared in exact case, so the changed letters make this one
             // unknown.
             for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return t;
         }(), 401, expired},
    };
    for (const auto& c : cases) {
        std::vector<httpkit::Header> h;
        // The header is passed by hand and call's own token argument stays empty, so the value
        // goes out exactly as the case spells it.
        if (c.authorization) h.push_back({"Authorization", *c.authorization});
        auto r = srv.call("GET", "/api/me", {}, {}, h);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (!c.want.empty()) {
            EXPECT_EQ(r.body, c.want) << c.name;
        }
    }

    // The token is read from that header only.
    auto r = srv.call("GET", "/api/me?token=" + a.token, {}, {}, {{"Cookie", "token=" + a.token}});
    EXPECT_EQ(r.status, 401);
    // The message for a missing token shows that neither the query string nor the cookie was
    // considered.
    EXPECT_EQ(r.body, none);
    // The check comes before the body is read.
    r = srv.call("POST", "/api/teams", "{not json");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, none);
    r = srv.call("PUT", "/api/workspaces/abc", "", "nope");
    EXPECT_EQ(r.status, 401);
    // The path id is not a number and the body is empty, yet the answer is about the token: the
    // sign-in check comes before both.
    EXPECT_EQ(r.body, expired);
    // Routes without sign-in ignore the header.
    r = srv.call("POST", "/api/auth/register", R"({"email":"other@example.com","password":"secret"})", "garbage");
    EXPECT_EQ(r.status, 201);
    r = srv.call("POST", "/api/auth/login", R"({"email":"other@example.com","password":"secret"})", "garbage");
    EXPECT_EQ(r.status, 200);
}

TEST_F(AccountApi, Logout) {
    auto a = srv.signUp("out@example.com");
    // This relies on "secret1" being the password signUp uses by default. If the sign-in failed,
    // the answer would hold no token and at() below would throw.
    auto second = boost::json::parse(
        srv.call("POST", "/api/auth/login", R"({"email":"out@example.com","password":"secret1"})").body);
    std::string other(second.at("token").as_string());

    // Signing out needs no body, and one that is not JSON does no harm.
    auto r = srv.call("POST", "/api/auth/logout", "ignored body", a.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    r = srv.call("GET", "/api/me", {}, a.token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("登录已失效"));
    // Signing out twice is not a silent success: the first call ended the token, so the second is
    // stopped by the sign-in check.
    r = srv.call("POST", "/api/auth/logout", {}, a.token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("登录已失效"));
    r = srv.call("POST", "/api/auth/logout", {});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, errorBody("未登录"));
    // Signing out ends one token only.
    EXPECT_EQ(srv.call("GET", "/api/me", {}, other).status, 200);
}

TEST_F(AccountApi, Profile) {
    auto a = srv.signUp("me@example.com", "Me");
    // The server's clock is read between these two samples, so serverTime can be checked as a
    // range without assuming how long the request took.
    std::int64_t before = test::unix_now();
    auto r = srv.call("GET", "/api/me", {}, a.token);
    std::int64_t after = test::unix_now();
    ASSERT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body);
    std::int64_t serverTime = v.at("serverTime").as_int64();
    EXPECT_GE(serverTime, before);
    EXPECT_LE(serverTime, after);
    const auto& ws = v.at("workspaces").as_array().at(0);
    std::string mockToken(ws.at("mockToken").as_string());
    EXPECT_TRUE(apitest::isHex(mockToken, 16));
    // The whole profile is compared as text. An account without teams gets null, not an empty
    // array, and a personal workspace has a null teamId.
    EXPECT_EQ(r.body, R"({"serverTime":)" + std::to_string(serverTime) + R"(,"teams":null,"user":)" + userJson(a) +
                          R"(,"workspaces":[{"id":)" + std::to_string(ws.at("id").as_int64()) +
                          R"(,"name":"我的空间","teamId":null,"ownerId":)" + std::to_string(a.id) +
                          R"(,"data":"","updatedAt":)" + std::to_string(ws.at("updatedAt").as_int64()) +
                          R"(,"mockToken":")" + mockToken + R"("}]})");

    // Saved content never appears in the profile; teams are listed in id order.
    std::int64_t personal = ws.at("id").as_int64();
    // Stores recognisable content first; without it, the check that the profile leaves content out
    // would pass trivially.
    ASSERT_EQ(srv.call("PUT", "/api/workspaces/" + std::to_string(personal), R"({"data":"secret stuff"})", a.token)
                  .status,
              200);
    auto t1 = boost::json::parse(srv.call("POST", "/api/teams", R"({"name":"一队"})", a.token).body);
    auto t2 = boost::json::parse(srv.call("POST", "/api/teams", R"({"name":"二队"})", a.token).body);
    r = srv.call("GET", "/api/me", {}, a.token);
    // Replaces the value that ws refers into, which is why the personal id was copied out above.
    // ws must not be used from here on.
    v = boost::json::parse(r.body);
    EXPECT_EQ(r.body.find("secret stuff"), std::string::npos);
    // Matches the complete teams array, closing bracket included, so an extra team or another
    // order fails. The owner is shown by the name given at sign-up.
    EXPECT_NE(r.body.find(R"("teams":[{"id":)" + std::to_string(t1.at("id").as_int64()) +
                          R"(,"name":"一队","role":"owner","owner":"Me"},{"id":)" +
                          std::to_string(t2.at("id").as_int64()) + R"(,"name":"二队","role":"owner","owner":"Me"}])"),
              std::string::npos)
        << r.body;
    const auto& list = v.at("workspaces").as_array();
    // One personal workspace plus the one made with each of the two teams. The personal one comes
    // first, then the team ones by id, so index 1 belongs to the first team.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].at("id").as_int64(), personal);
    for (const auto& w : list) EXPECT_EQ(w.at("data").as_string(), "");
    EXPECT_EQ(list[1].at("teamId").as_int64(), t1.at("id").as_int64());
}

// An account without a personal workspace gets one made when the profile lists its workspaces; a
// failure there is answered with the Store's text alone.
TEST_F(AccountApi, ProfileMakesTheMissingPersonalWorkspace) {
    auto a = srv.signUp("lost@example.com");
    // Removes the workspace directly in the database to get an account that has none.
    srv.exec("DELETE FROM workspaces WHERE owner_id = " + std::to_string(a.id));
    srv.failOn("nows", "INSERT ON workspaces", "no room");
    // The profile request itself tries the insert, so a blocked INSERT turns this GET into a 500.
    auto r = srv.call("GET", "/api/me", {}, a.token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, errorBody("no room"));
    srv.dropTrigger("nows");
    r = srv.call("GET", "/api/me", {}, a.token);
    ASSERT_EQ(r.status, 200);
    // Copies the array, because the parsed value is a temporary that ends with this statement and
    // a reference into it would dangle.
    auto list = boost::json::parse(r.body).at("workspaces").as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("name").as_string(), "我的空间");
    // Another listing must find the workspace just made and add nothing, which the count of 1
    // confirms.
    EXPECT_EQ(srv.call("GET", "/api/me", {}, a.token).status, 200);
    EXPECT_EQ(srv.scalar("SELECT count(*) FROM workspaces WHERE owner_id = " + std::to_string(a.id)), "1");
}

TEST_F(AccountApi, RoutesOutsideTheTable) {
    auto a = srv.signUp("routes@example.com");
    // A known path with an unsupported method is answered with 404, not 405, even for a signed-in
    // user.
    EXPECT_EQ(srv.call("DELETE", "/api/me", {}, a.token).status, 404);
    EXPECT_EQ(srv.call("GET", "/api/nothing", {}, a.token).status, 404);
    EXPECT_EQ(srv.call("GET", "/api/auth/login").status, 404);
    // OPTIONS is answered without a token, although GET on the same path demands one.
    EXPECT_EQ(srv.call("OPTIONS", "/api/me").status, 204);
}

}  // namespace
