// Multi-tenant requests: each host's tenant gets its own files and store,
// the pool keeps at most 128 open, and bad host names create nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "api/chain_test_fixture.h"
#include "api/store_pool.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace kelvo::api {
namespace {

namespace fs = std::filesystem;
using testing::ChainTest;

class TenancyTest : public ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    root_ = dir_.File("tenants");
    fs::create_directories(root_);
    pool_ = NewMultiPool(root_);
    server_->SetTenancy(pool_, NewMultiResolver("example.test"));
    server_->SetSharedHost(true);
  }

  net::testkit::Recorder DoHost(std::string_view host, std::string_view method,
                                std::string_view target,
                                std::string_view body = "") {
    net::HeaderMap h;
    h.Set("Host", host);
    return Do(method, target, "", body, std::move(h));
  }

  // Creates a token through the tenant's store; returns its id.
  std::string CreateTokenIn(std::string_view host) {
    auto w = DoHost(host, "POST", "/tokens", R"({"name":"n","role":"user"})");
    EXPECT_EQ(w.status(), 200) << w.body();
    auto j = base::ParseJson(w.body());
    return j ? j->value("id", "") : "";
  }

  bool ListsToken(std::string_view host, const std::string& id) {
    auto w = DoHost(host, "GET", "/tokens");
    return w.status() == 200 && w.body().find(id) != std::string::npos;
  }

  std::string root_;
  std::shared_ptr<StorePool> pool_;
};

TEST_F(TenancyTest, FirstRequestCreatesTheTenantsFiles) {
  const mode_t umask_before = ::umask(022);
  EXPECT_EQ(DoHost("acme.example.test:7000", "GET", "/healthz").status(), 200);
  ::umask(umask_before);
  for (const char* name : {"kelvo.db", "blobs", "secret.key"}) {
    EXPECT_TRUE(fs::exists(root_ + "/acme/" + name)) << name;
  }
  EXPECT_EQ(fs::file_size(root_ + "/acme/secret.key"), 32u);
  // The tenant's data is its owner's alone, the open database's journal
  // files too.
  for (const char* name :
       {"kelvo.db", "kelvo.db-wal", "kelvo.db-shm", "secret.key"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/acme/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(base::Sprintf("%#o", st.st_mode & 0777), "0600") << name;
  }
  // Hosts outside the domain share "local"; a second level names both.
  DoHost("example.test", "GET", "/healthz");
  DoHost("a.b.example.test", "GET", "/healthz");
  EXPECT_TRUE(fs::exists(root_ + "/local/kelvo.db"));
  EXPECT_TRUE(fs::exists(root_ + "/a.b/kelvo.db"));
}

TEST_F(TenancyTest, TenantsSeeOnlyTheirOwnData) {
  const std::string id = CreateTokenIn("acme.example.test");
  EXPECT_TRUE(ListsToken("acme.example.test", id));
  EXPECT_FALSE(
      ListsToken("Acme.example.test", id));  // case names another tenant
  EXPECT_FALSE(ListsToken("example.test", id));
  auto own = store_->ListTokens(base::Context{});
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());  // the server's own store is untouched
}

TEST_F(TenancyTest, BadHostNamesAnswer503AndCreateNothing) {
  for (const char* host :
       {"..example.test", ".example.test", "a_b.example.test",
        "a%2Fb.example.test", "../x.example.test", "a b.example.test"}) {
    auto w = DoHost(host, "GET", "/healthz");
    EXPECT_EQ(w.status(), 503) << host;
    EXPECT_EQ(w.body(), "tenant unavailable\n") << host;
  }
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_FALSE(fs::exists(dir_.File("x")));
}

TEST_F(TenancyTest, LeastRecentlyUsedIsEvictedAndReopensWithItsData) {
  const std::string first = CreateTokenIn("t0.example.test");
  for (int i = 1; i < 128; ++i) {
    ASSERT_EQ(
        DoHost("t" + std::to_string(i) + ".example.test", "GET", "/healthz")
            .status(),
        200);
  }
  DoHost("t0.example.test", "GET",
         "/healthz");  // t0 is now the most recent; t1 the least
  EXPECT_EQ(pool_->size(), 128u);
  ASSERT_EQ(DoHost("t128.example.test", "GET", "/healthz").status(), 200);
  EXPECT_EQ(pool_->size(), 128u);
  auto order = pool_->Order();
  EXPECT_THAT(order, ::testing::Not(::testing::Contains("t1")));
  EXPECT_THAT(order, ::testing::Contains("t0"));

  // t0 goes out next, then comes back with its token.
  ASSERT_EQ(DoHost("t1.example.test", "GET", "/healthz").status(), 200);
  for (int i = 2; i <= 128; ++i)
    DoHost("t" + std::to_string(i) + ".example.test", "GET", "/healthz");
  ASSERT_EQ(DoHost("t129.example.test", "GET", "/healthz").status(), 200);
  EXPECT_THAT(pool_->Order(), ::testing::Not(::testing::Contains("t0")));
  EXPECT_TRUE(ListsToken("t0.example.test", first));
}

TEST(StorePoolTest, HeldStoreSurvivesEviction) {
  store::testing::ScratchDir dir;
  StorePool pool(dir.path(), 1);
  auto a = pool.Get("a");
  ASSERT_TRUE(a) << a.error().text();
  const base::Context ctx;
  ASSERT_TRUE((*a)->CreateToken(ctx, "n", "user", ""));
  ASSERT_TRUE(pool.Get("b"));
  EXPECT_EQ(pool.Order(), std::vector<std::string>{"b"});
  // Evicted, but this holder still works on an open store.
  auto tokens = (*a)->ListTokens(ctx);
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(tokens->size(), 1u);
  // Asking again while it is held hands out the same store, not a second one.
  auto again = pool.Get("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());
}

TEST(StorePoolTest, FailedOpenLeavesThePoolAsItWas) {
  store::testing::ScratchDir dir;
  // The tenant's directory is a file: nothing can be opened in it.
  ASSERT_TRUE(base::WriteFile(dir.File("x"), "", 0644));
  StorePool pool(dir.path(), 4);
  auto got = pool.Get("x");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("tenant \"x\" dir: "));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(pool.Get("y"));
}

}  // namespace
}  // namespace kelvo::api
