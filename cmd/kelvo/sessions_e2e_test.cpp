// The message commands of the built kelvo between two seats of a real
// coordinator. Sessions are registered through the API until the session
// commands are built.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/cli_harness.h"

namespace kelvo::fakes {
namespace {

class SessionsE2ETest : public CliE2ETest {
 protected:
  // A seat registered as `name` holding `role`, its config.json written.
  Seat* SessionSeat(const std::string& name, const std::string& role) {
    Seat* seat = NewSeat();
    if (seat == nullptr) return nullptr;
    nlohmann::json body = {{"name", name}, {"metadata", {{"role", role}}}};
    auto reply =
        Coord().Call("POST", "/workers/register", body.dump(), seat->Token());
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "register: "
                    << (reply ? reply->body : reply.error().text());
      return nullptr;
    }
    std::string id = nlohmann::json::parse(reply->body).value("id", "");
    if (auto st = seat->WriteConfig(seat->Home() + "/.kelvo",
                                    seat->ConfigJSON(id, name));
        !st) {
      ADD_FAILURE() << st.error().text();
      return nullptr;
    }
    return seat;
  }
};

TEST_F(SessionsE2ETest, MessagesBetweenTwoSeats) {
  Seat* lead = SessionSeat("h1:lead", "lead");
  Seat* coder = SessionSeat("h2:coder", "coder");
  ASSERT_NE(lead, nullptr);
  ASSERT_NE(coder, nullptr);

  auto run = lead->Run({"msg", "send", "coder", "please fix"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  const std::string prefix = "sent to h2:coder (addressed as coder) (id ";
  ASSERT_EQ(run->out.rfind(prefix, 0), 0u) << *run;
  std::string id = run->out.substr(prefix.size());
  id = id.substr(0, id.find(')'));

  run = coder->Run({"inbox"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_NE(run->out.find(id), std::string::npos) << *run;
  EXPECT_NE(run->out.find("please fix"), std::string::npos) << *run;

  run = coder->Run({"msg", "show", id});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->out.find("state    unread before this open"),
            std::string::npos)
      << *run;
  run = coder->Run({"msg", "show", id});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->out.find("state    already read "), std::string::npos) << *run;

  run = coder->Run({"msg", "ack", id});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "acked " + id + " (for h2:coder)\n") << *run;
  run = coder->Run({"inbox"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "(no messages)\n") << *run;
  run = coder->Run({"inbox", "--all"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->out.find("✓"), std::string::npos) << *run;

  run = lead->Run({"msg", "status", id});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_NE(run->out.find("1 delivered · 1 read · 1 acked"), std::string::npos)
      << *run;

  // A send to nobody is refused and stores nothing.
  run = lead->Run({"msg", "send", "nobody", "hello"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1) << *run;
  EXPECT_NE(run->err.find("kelvo msg: refusing to send: \"nobody\""),
            std::string::npos)
      << *run;

  // The body from standard input through a real pipe.
  run = lead->Run({"msg", "send", "h2:coder", "--file", "-"},
                  {.stdin_text = "from a pipe\n"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  run = coder->Run({"inbox"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->out.find("from a pipe"), std::string::npos) << *run;
  EXPECT_EQ(run->out.find("nobody"), std::string::npos) << *run;
}

}  // namespace
}  // namespace kelvo::fakes
