// The product-description lookup through the real server: signed in with a real token, against
// rows of the shop's table in a private database.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tests/integration/customers.hpp"
#include "tests/support/support.hpp"

namespace {

using support::Http;

// Tests append their query string, beginning with the question mark, to this path.
constexpr const char* kRoute = "/api/v1/restricted/product-description/get-product-description";

// The database, the server and the login are set up once and shared by the whole suite through
// static members. The tests only send requests and read the server's output, so they do not depend
// on their order.
class ProductDescriptionTest : public ::testing::Test {
 protected:
  // A failing ASSERT returns from this function at once, so the members that later steps would
  // fill stay empty.
  static void SetUpTestSuite() {
    auto db = support::TestDb::Create();
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The rows are written through the test's own connection before the server starts, so they are
    // there for the first request.
    sql::DB& sql = db_->Sql();

    // A row whose texts need escaping, and one whose nullable texts are all NULL.
    ASSERT_TRUE(sql.Exec(
        "INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, "
        "description_short, link_rewrite, meta_description, meta_keywords, meta_title, name, "
        "available_now, available_later, delivery_in_stock, delivery_out_stock, `usage`) "
        "VALUES (7, 3, 2, '<p>Tea & \"biscuits\"</p>', '<b>short</b>', 'tea-set', 'md', 'mk', "
        "'mt', 'Tea set', 'now', 'later', 'in', 'out', 'Use > 1')"));
    ASSERT_TRUE(
        sql.Exec("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, link_rewrite, name) "
                 "VALUES (12, 1, 1, 'bare', 'Bare')"));

    // The login below must use this same email and password.
    auto id = customers::InsertCustomer(sql, {.email = "buyer@example.test",
                                              .password = "Secret12345",
                                              .first_name = "Pat",
                                              .last_name = "Buyer"});
    ASSERT_TRUE(id) << id.error().Text();
    // The id is kept because the service's line on stdout begins with it.
    user_id_ = *id;

    support::ServerProcess::Options o;
    o.env = db_->ServerEnv();
    o.env["SERVER_HOST"] = "127.0.0.1";
    o.env["AUTH_JWT_SECRET"] = "product-test-secret";
    o.env["AUTH_JWT_EXPIRATION"] = "900";
    o.env["AUTH_REFRESH_EXPIRATION"] = "3600";
    auto server = support::ServerProcess::Start(o);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);

    auto login = Http::Post(server_->BaseURL() + "/api/v1/public/auth/login",
                            R"({"email":"buyer@example.test","password":"Secret12345"})");
    ASSERT_TRUE(login) << login.error().Text();
    ASSERT_EQ(login->status, 200) << login->body;
    // The token is copied into a string of its own, since the parsed document is a temporary that
    // is gone after this statement. A reply without the member makes at() throw.
    token_ = std::string(boost::json::parse(login->body).at("access_token").as_string());
  }

  static void TearDownTestSuite() {
    // The server is destroyed before the database it is connected to.
    server_.reset();
    db_.reset();
  }

  void SetUp() override {
    // Skipping here keeps the test body from running and dereferencing a null server pointer.
    if (!server_) GTEST_SKIP() << "suite set-up failed";
  }

  // Sends the query exactly as given, without escaping it, so a test decides what is on the wire.
  // Only a failed transfer counts as an error here, and it yields an empty response; statuses such
  // as 400 or 500 are left to the caller.
  static support::Response Lookup(const std::string& query) {
    auto r =
        Http::Get(server_->BaseURL() + kRoute + query, {{"Authorization", "Bearer " + token_}});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : support::Response{};
  }

  static std::unique_ptr<support::TestDb> db_;
  static std::unique_ptr<support::ServerProcess> server_;
  static std::string token_;
  static uint64_t user_id_;
};

std::unique_ptr<support::TestDb> ProductDescriptionTest::db_;
std::unique_ptr<support::ServerProcess> ProductDescriptionTest::server_;
std::string ProductDescriptionTest::token_;
uint64_t ProductDescriptionTest::user_id_ = 0;

// The product, shop and language ids all differ, so a mix-up between two parameters would show.
TEST_F(ProductDescriptionTest, AnswersTheRecordItselfWithEveryMemberInOrder) {
  auto r = Lookup("?productID=7&productShopID=3&productLangID=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"product_id":7,"shop_id":3,"lang_id":2,)"
            R"("description":"\u003cp\u003eTea \u0026 \"biscuits\"\u003c/p\u003e",)"
            R"("description_short":"\u003cb\u003eshort\u003c/b\u003e","link_rewrite":"tea-set",)"
            R"("meta_description":"md","meta_keywords":"mk","meta_title":"mt","name":"Tea set",)"
            R"("available_now":"now","available_later":"later","delivery_in_stock":"in",)"
            R"("delivery_out_stock":"out","usage":"Use \u003e 1"})");
  // The line holds the user, product, shop and language ids; for user 1 it would be "1 7 3 2". It
  // is waited for because the output may be seen later than the response.
  EXPECT_TRUE(server_->WaitForStdout(std::to_string(user_id_) + " 7 3 2\n"));
}

TEST_F(ProductDescriptionTest, NullTextsAreWrittenAsEmptyStrings) {
  // "+" must travel escaped: a bare "+" in a query is a blank.
  auto r = Lookup("?productID=%2B12&productShopID=1&productLangID=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // A column that is NULL must appear as "" and be neither null nor left out.
  EXPECT_EQ(r.body,
            R"({"product_id":12,"shop_id":1,"lang_id":1,"description":"",)"
            R"("description_short":"","link_rewrite":"bare","meta_description":"",)"
            R"("meta_keywords":"","meta_title":"","name":"Bare","available_now":"",)"
            R"("available_later":"","delivery_in_stock":"","delivery_out_stock":"","usage":""})");
}

TEST_F(ProductDescriptionTest, ParameterCases) {
  struct Case {
    const char* query;
    long status;
    const char* error;        // nullptr: a product answer
    const char* stdout_line;  // the service's line when the lookup is reached
  };
  const std::string uid = std::to_string(user_id_);
  // Ids are read as signed 64-bit numbers: 9223372036854775807 is accepted and one more is a bad
  // attribute. Negative ids pass this check too and reach the lookup as unsigned values, so -1 is
  // logged as 18446744073709551615, which is 2^64 - 1. No row has such a key, hence the 500.
  const Case cases[] = {
      // Shop 4401 and language 4402 appear only here: a line naming them would show that a
      // rejected request reached the lookup.
      {"?productShopID=4401&productLangID=4402", 400, "Bad attribute", nullptr},
      {"?productID=&productShopID=4401&productLangID=4402", 400, "Bad attribute", nullptr},
      {"?productID=12a&productShopID=4401&productLangID=4402", 400, "Bad attribute", nullptr},
      {"?productID=1.5&productShopID=4401&productLangID=4402", 400, "Bad attribute", nullptr},
      {"?productID=+12&productShopID=4401&productLangID=4402", 400, "Bad attribute", nullptr},
      {"?productID=9223372036854775808&productShopID=4401&productLangID=4402", 400, "Bad attribute",
       nullptr},
      {"?productID=7&productShopID=x&productLangID=4402", 400, "Bad attribute", nullptr},
      {"?productID=7&productShopID=4401&productLangID=", 400, "Bad attribute", nullptr},
      {"?productID=7&productShopID=4401", 400, "Bad attribute", nullptr},
      {"?productID=9223372036854775807&productShopID=3&productLangID=2", 500,
       "Internal server error", " 9223372036854775807 3 2\n"},
      {"?productID=7&productShopID=-1&productLangID=2", 500, "Internal server error",
       " 7 18446744073709551615 2\n"},
      // The product exists, but in another shop / another language only.
      {"?productID=7&productShopID=1&productLangID=2", 500, "Internal server error", " 7 1 2\n"},
      {"?productID=7&productShopID=3&productLangID=1", 500, "Internal server error", " 7 3 1\n"},
      {"?productID=-9223372036854775808&productShopID=3&productLangID=2", 500,
       "Internal server error", " 9223372036854775808 3 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Lookup(c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + R"("})");
    if (c.stdout_line != nullptr) {
      // The leading line break ties the match to the start of a line, so user 1 is not found
      // inside the id 11.
      EXPECT_TRUE(server_->WaitForStdout("\n" + uid + c.stdout_line));
    }
  }
  // The accepted rows come last in the table and their lines have been waited for, so a line from
  // an earlier rejected request would have shown up by now. The language ends its line and the
  // shop stands between blanks, hence the two patterns.
  EXPECT_EQ(server_->Stdout().find(" 4402\n"), std::string::npos);
  EXPECT_EQ(server_->Stdout().find(" 4401 "), std::string::npos);
}

TEST_F(ProductDescriptionTest, TranslatesTheErrorIntoTheRequestLanguage) {
  // It is lang_id that picks the language of the message. The table above uses productLangID=2
  // without it and gets English errors.
  auto r = Lookup("?productID=abc&productShopID=3&productLangID=2&lang_id=2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Nieprawidłowy parametr"})");
}

TEST_F(ProductDescriptionTest, TheGuardAnswersRequestsWithoutAToken) {
  // Lookup would add the token, so the request is made directly. The same query succeeds with a
  // token, which leaves the missing header as the reason for the 401.
  auto r = Http::Get(server_->BaseURL() + kRoute + "?productID=7&productShopID=3&productLangID=2");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"authorization token required"})");
}

}  // namespace
