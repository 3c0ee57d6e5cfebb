/*
 * Tests the render flow without a real host. Recorder stands in for the command runner, logging
 * each program with its arguments and answering from a per-case script, while the Harness's fake
 * coordinator stores tasks, files and ledger entries and records every request. RenderBench joins
 * the two into a runner and hands each task to handleRender with this_host "me". A test adds
 * records, handles one task, then checks the recorded command lines, the task's status and result
 * text, stored files, log lines and the order of coordinator requests. The last two tests use the
 * real exec runner and endpoint registration.
 */
#include "runner/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/text.h"
#include "runner/harness_for_test.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using testing::Harness;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCount;
using testing::ScratchDir;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// The two options every expected ssh command line begins with, ahead of the configured ssh_opts.
const Args kFixed = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};

// a is taken by value, so the caller's vector is left alone and the result is a followed by b.
Args Cat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Records every program run and answers from a script.
struct Recorder {
  struct Call {
    std::string program;
    Args args;
  };
  std::vector<Call> calls;
  // Answers one call; the default answers exit 0, and writes "out:<path>"
  // into the local file of an scp pull.
  std::function<commandResult(const Call&)> answer;

  // The lambda captures this, so the Recorder must outlive any runner it hands out. The call is
  // stored before answering, so a script sees the same entry as calls.back().
  CommandRunner Runner() {
    return [this](const base::Context&, const std::string& program,
                  const Args& args) {
      calls.push_back({program, args});
      if (answer) return answer(calls.back());
      return Default(calls.back());
    };
  }

  // An scp whose next-to-last argument holds ":" is a pull from the host. The local destination
  // gets "out:" plus that remote operand, so stored output bytes show which remote path was
  // fetched, e.g. "out:u@gpu1:/w/job 1/out/x.exr".
  static commandResult Default(const Call& c) {
    if (c.program == "scp" && c.args.size() >= 2 &&
        c.args[c.args.size() - 2].find(':') != std::string::npos) {
      std::ofstream(c.args.back()) << "out:" << c.args[c.args.size() - 2];
    }
    return {};
  }

  // Program names alone, in call order, so a whole run can be compared at once.
  std::vector<std::string> Programs() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.program);
    return out;
  }
};

// The references are wrapped as record::StrList; an empty list gives a task with no references.
record::Task RenderTask(std::string brief, std::vector<std::string> refs = {}) {
  record::Task t;
  t.type = "render";
  t.brief = std::move(brief);
  t.context_refs = record::StrList(std::move(refs));
  return t;
}

struct RenderBench {
  Harness h;
  Recorder rec;
  std::unique_ptr<Runner> runner;

  // A failed runner creation records a test failure and leaves runner null.
  explicit RenderBench(RenderConfig rc = {.ssh_host = "gpu1"}) {
    Config cfg = h.BaseConfig();
    cfg.render = std::move(rc);
    auto r = NewRunner(cfg, h.Options());
    EXPECT_TRUE(r.has_value());
    if (r) runner = std::move(*r);
  }

  // Every task runs with the recorder as command runner and this_host "me", which is why a "ME:"
  // source counts as local in RecordedSources.
  std::string Handle(record::Task t) {
    std::string id = h.coord.AddTask(std::move(t));
    handleRender(base::Context(), *runner, *h.coord.GetTask(id),
                 {.run = rec.Runner(), .this_host = "me"});
    return id;
  }

  record::Task Get(const std::string& id) { return *h.coord.GetTask(id); }

  // Every coordinator call, as "METHOD /path".
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : h.coord.Requests()) {
      out.push_back(r.method + " " + r.path);
    }
    return out;
  }
};

// Checks the command-line builders on their own: the ssh target, ssh arguments with and without a
// work dir, shell quoting, and the rsync remote shell string.
TEST(RenderTest, CommandLines) {
  RenderConfig rc{.ssh_host = "gpu1", .ssh_opts = {"-o", "Port=2222"}};
  EXPECT_EQ(sshTarget(rc), "gpu1");
  // Without a work dir the command goes to ssh unchanged, as a single argument after the target.
  EXPECT_EQ(buildSSHArgs(rc, "blender -b s.blend", ""),
            Cat(kFixed, {"-o", "Port=2222", "gpu1", "blender -b s.blend"}));
  rc.ssh_user = "render";
  EXPECT_EQ(sshTarget(rc), "render@gpu1");
  // With a work dir the command is prefixed by a quoted cd and "&&". The single quote in "job 1'q"
  // becomes '\'' (close, escaped quote, reopen).
  EXPECT_EQ(buildSSHArgs(rc, "echo a && echo b", "/scratch/job 1'q"),
            Cat(kFixed, {"-o", "Port=2222", "render@gpu1",
                         R"(cd '/scratch/job 1'\''q' && echo a && echo b)"}));
  // An empty string still quotes to '' so it stays one shell word.
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("it's"), R"('it'\''s')");

  // All options are joined into one string for rsync -e; plain options such as Port=2222 stay
  // bare.
  EXPECT_EQ(rsyncShell(rc),
            "ssh -o BatchMode=yes -o ConnectTimeout=10 -o Port=2222");
  // Options holding a space or quotes come out single-quoted in the joined string.
  rc.ssh_opts = {"-o", "IdentityFile=/keys/my key", "-o",
                 R"(ProxyCommand=x 'y' "z")"};
  EXPECT_EQ(rsyncShell(rc),
            "ssh -o BatchMode=yes -o ConnectTimeout=10 -o 'IdentityFile=/keys/"
            R"(my key' -o 'ProxyCommand=x ''y'' "z"')");
}

// Covers the whole sequence for one task: mkdir, an scp push of the input, the job, then one scp
// pull per output, five calls in all. The task's workdir overrides the configured "/default", the
// brief is trimmed, and blank "output:" and "file:" references add nothing.
TEST(RenderTest, OneJobRunsEveryCommandInOrder) {
  RenderBench b({.ssh_host = "gpu1",
                 .ssh_user = "u",
                 .ssh_opts = {"-o", "Port=2222"},
                 .work_dir = "/default"});
  // There is no recorded source, so the input goes by download and scp; its name "dir/scene.blend"
  // is staged as "scene.blend".
  std::string f = b.h.coord.AddFile({.name = "dir/scene.blend"}, "SCENE");
  std::string id =
      b.Handle(RenderTask("  blender -b scene.blend | ffmpeg -i x y  ",
                          {"workdir=/w/job 1", "file:" + f, "output:out/x.exr",
                           "output:/abs/y.exr", "output:  ", "file:   "}));
  const Args opts = Cat(kFixed, {"-o", "Port=2222"});
  ASSERT_EQ(b.rec.calls.size(), 5u);
  EXPECT_EQ(b.rec.calls[0].program, "ssh");
  EXPECT_EQ(b.rec.calls[0].args, Cat(opts, {"u@gpu1", "mkdir -p '/w/job 1'"}));
  EXPECT_EQ(b.rec.calls[1].program, "scp");
  ASSERT_EQ(b.rec.calls[1].args.size(), opts.size() + 2);
  // The local side of the push sits in the staging scratch directory and keeps the safe base name.
  EXPECT_THAT(b.rec.calls[1].args[opts.size()], HasSubstr("/kelvo-stage-"));
  EXPECT_THAT(b.rec.calls[1].args[opts.size()],
              ::testing::EndsWith("/scene.blend"));
  EXPECT_EQ(b.rec.calls[1].args.back(), "u@gpu1:/w/job 1/scene.blend");
  EXPECT_EQ(b.rec.calls[2].args,
            Cat(opts, {"u@gpu1",
                       "cd '/w/job 1' && blender -b scene.blend | "
                       "ffmpeg -i x y"}));
  // A relative output is fetched from under the workdir.
  EXPECT_EQ(b.rec.calls[3].args[opts.size()], "u@gpu1:/w/job 1/out/x.exr");
  // An absolute output is fetched as written.
  EXPECT_EQ(b.rec.calls[4].args[opts.size()], "u@gpu1:/abs/y.exr");

  auto task = b.Get(id);
  EXPECT_EQ(task.status, "done");
  auto files = b.h.coord.Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].name, "x.exr");
  EXPECT_EQ(files[1].kind, "output");
  EXPECT_EQ(files[1].task_id, id);
  // These bytes were written by Recorder::Default and name the remote path that was pulled.
  EXPECT_EQ(b.h.coord.FileBytes(files[1].id), "out:u@gpu1:/w/job 1/out/x.exr");
  EXPECT_EQ(files[2].name, "y.exr");
  // The default answer gives the job no output. The outputs line lists the uploaded ids in fetch
  // order.
  EXPECT_EQ(task.result_ref,
            "host=gpu1 exit=0 passed=true dur=0s\n\n\n\noutputs: " +
                files[1].id + ", " + files[2].id);
  // Completed first, then booked at 0 tokens against the render endpoint.
  EXPECT_THAT(b.Calls(),
              ElementsAre("GET /files/" + f + "/meta", "GET /files/" + f,
                          "POST /files", "POST /files",
                          "POST /tasks/" + id + "/complete", "POST /ledger"));
  auto ledger = b.h.coord.Ledger();
  // Exactly one ledger entry, with stage "render" and zero tokens in and out.
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].stage, "render");
  EXPECT_EQ(ledger[0].tokens_in, 0);
  EXPECT_EQ(ledger[0].tokens_out, 0);
  // The summary log line counts the two captured outputs.
  EXPECT_EQ(LogCount(b.h.logs, "rendered task " + id +
                                   " on gpu1 (host=gpu1 exit=0 passed=true "
                                   "dur=0s; 2 output(s))"),
            1);
  EXPECT_EQ(LogCount(b.h.logs,
                     "staged input dir/scene.blend (via server) -> "
                     "gpu1:/w/job 1/scene.blend"),
            1);
}

// Tests references against configuration. The timeout defaults to 3600 s, the config can set
// timeout and work dir, and task references override both. A timeout reference is ignored unless
// it parses as a positive number in range. Keys must match exactly, case and "=" included, though
// spaces around key and value are allowed. The last of repeated references wins, and an empty
// "workdir=" clears a configured work dir.
TEST(RenderTest, ParseRenderSpec) {
  struct Case {
    const char* name;
    RenderConfig cfg;
    std::vector<std::string> refs;
    renderSpec want;
  };
  using std::chrono::seconds;
  const RenderConfig plain{.ssh_host = "h"};
  const Case cases[] = {
      {"defaults", plain, {}, {"cmd", "", seconds(3600)}},
      {"configured",
       {.ssh_host = "h", .work_dir = "/w", .timeout_sec = 90},
       {},
       {"cmd", "/w", seconds(90)}},
      {"timeout=abc ignored",
       plain,
       {"timeout=abc"},
       {"cmd", "", seconds(3600)}},
      {"timeout=0 ignored",
       {.ssh_host = "h", .timeout_sec = 90},
       {"timeout=0"},
       {"cmd", "", seconds(90)}},
      {"timeout=60", plain, {" timeout = 60 "}, {"cmd", "", seconds(60)}},
      {"timeout out of range ignored",
       plain,
       {"timeout=99999999999999999999"},
       {"cmd", "", seconds(3600)}},
      {"workdir with blanks",
       {.ssh_host = "h", .work_dir = "/w"},
       {"workdir=  /scratch/job 1  "},
       {"cmd", "/scratch/job 1", seconds(3600)}},
      {"empty workdir replaces the configured one",
       {.ssh_host = "h", .work_dir = "/w"},
       {"workdir="},
       {"cmd", "", seconds(3600)}},
      {"later references replace earlier",
       plain,
       {"timeout=5", "workdir=/a", "timeout=7", "workdir=/b"},
       {"cmd", "/b", seconds(7)}},
      {"other references ignored",
       plain,
       {"Timeout=5", "file:abc", "timeoutx=3", "workdir:/x"},
       {"cmd", "", seconds(3600)}},
  };
  for (const auto& c : cases) {
    // Every brief here is "  cmd \n", which each case expects back trimmed to "cmd".
    auto got = parseRenderSpec(RenderTask("  cmd \n", c.refs), c.cfg);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A brief of only whitespace is an error, not an empty job.
  auto empty = parseRenderSpec(RenderTask(" \t"), plain);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "render: empty command");
}

// Each case sets a command script, the expected status, and the expected result, matched exactly
// when done and as a prefix when failed. It also lists the programs run, in order.
TEST(RenderTest, FlowTable) {
  struct Case {
    const char* name;
    RenderConfig cfg;
    record::Task task;
    std::function<commandResult(const Recorder::Call&)> answer;
    std::string want_status;
    std::string want;  // the result or reason (prefix)
    std::vector<std::string> programs;
  };
  // 100000 bytes ending in "END", longer than the 65536-byte tail the result keeps, so the end
  // marker must survive truncation.
  const std::string big = std::string(100000 - 3, 'a') + "END";
  // Answers only the job's own ssh call (any ssh whose last argument does not start with "mkdir")
  // with res; mkdir and scp calls get the default answers.
  auto job = [](commandResult res) {
    return [res](const Recorder::Call& c) {
      return c.program == "ssh" && !base::HasPrefix(c.args.back(), "mkdir")
                 ? res
                 : Recorder::Default(c);
    };
  };
  // Cases naming 0000000000000001 refer to the in.blend record added below; 00000000000000ff names
  // no record and draws a 404. The allowlist check comes after staging: a configured list refuses
  // "ffmpeg" only once mkdir and scp have run, while a refused brief with no inputs runs no
  // program.
  const Case cases[] = {
      {"allowed brief runs",
       {.ssh_host = "gpu1"},
       RenderTask("blender -b a && ffprobe x; echo ok"),
       nullptr,
       "done",
       "host=gpu1 exit=0 passed=true dur=0s\n\n",
       {"ssh"}},
      {"exit 3 fails",
       {.ssh_host = "gpu1"},
       RenderTask("bash -c 'exit 3'"),
       job({.output = "boom\n", .code = 3}),
       "failed",
       "render job did not pass: host=gpu1 exit=3 passed=false dur=0s",
       {"ssh"}},
      {"killed job fails",
       {.ssh_host = "gpu1"},
       RenderTask("true"),
       job({.code = -1}),
       "failed",
       "render job did not pass: host=gpu1 exit=-1 passed=false dur=0s",
       {"ssh"}},
      {"ssh not startable",
       {.ssh_host = "gpu1"},
       RenderTask("true"),
       job({.code = -1,
            .error = base::Error(
                R"(exec: "ssh": executable file not found in $PATH)")}),
       "failed",
       R"(render: ssh exec: exec: "ssh": executable file not found in $PATH)",
       {"ssh"}},
      {"refused by the configured list after staging",
       {.ssh_host = "gpu1", .allowed_cmds = {"blender"}},
       RenderTask("ffmpeg -i a b", {"file:0000000000000001"}),
       nullptr,
       "failed",
       R"(render: command not permitted: leading program "ffmpeg" is not in the allowlist)",
       {"ssh", "scp"}},
      {"refused by the default list",
       {.ssh_host = "gpu1"},
       RenderTask("echo hi; curl x"),
       nullptr,
       "failed",
       R"(render: command not permitted: leading program "curl" is not in the allowlist)",
       {}},
      {"workdir cannot be made",
       {.ssh_host = "gpu1"},
       RenderTask("true", {"file:0000000000000001"}),
       [](const Recorder::Call&) { return commandResult{.code = 255}; },
       "failed",
       "render: stage inputs: prepare remote workdir: err=<nil> code=255",
       {"ssh"}},
      {"file record missing",
       {.ssh_host = "gpu1"},
       RenderTask("true", {"file:00000000000000ff"}),
       nullptr,
       "failed",
       "render: stage inputs: file 00000000000000ff meta: GET "
       "/files/00000000000000ff/meta: 404",
       {"ssh"}},
      {"scp push fails",
       {.ssh_host = "gpu1"},
       RenderTask("true", {"file:0000000000000001"}),
       [](const Recorder::Call& c) {
         // Only the first line of scp's output reaches the reason.
         return c.program == "scp"
                    ? commandResult{.output = "lost connection\nmore",
                                    .code = 1}
                    : commandResult{};
       },
       "failed",
       "render: stage inputs: scp push exit 1: lost connection",
       {"ssh", "scp"}},
      {"output cannot be fetched",
       {.ssh_host = "gpu1"},
       RenderTask("true", {"output:a.exr"}),
       [](const Recorder::Call& c) {
         return c.program == "scp"
                    ? commandResult{.output = "no such file", .code = 1}
                    : commandResult{};
       },
       "failed",
       "render: fetch output a.exr: scp pull exit 1: no such file",
       {"ssh", "scp"}},
      {"100000 bytes of output keep the last 65536",
       {.ssh_host = "gpu1"},
       RenderTask("true"),
       job({.output = big}),
       "done",
       "host=gpu1 exit=0 passed=true dur=0s\n\n… [output truncated]\n" +
           big.substr(big.size() - 65536),
       {"ssh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderBench b(c.cfg);
    // Added before every case, so staging cases find a record for their id.
    b.h.coord.AddFile({.name = "in.blend"}, "IN");
    b.rec.answer = c.answer;
    std::string id = b.Handle(c.task);
    auto t = b.Get(id);
    EXPECT_EQ(t.status, c.want_status);
    if (c.want_status == "done") {
      EXPECT_EQ(t.result_ref, c.want);
    } else {
      EXPECT_THAT(t.result_ref, StartsWith(c.want));
    }
    EXPECT_EQ(b.rec.Programs(), c.programs);
    // One render entry, booked before the failure report (or after the
    // completion).
    auto ledger = b.h.coord.Ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].stage, "render");
    auto calls = b.Calls();
    // At least the ledger booking plus the completion or failure report.
    ASSERT_GE(calls.size(), 2u);
    if (c.want_status == "failed") {
      EXPECT_EQ(calls[calls.size() - 2], "POST /ledger");
      EXPECT_EQ(calls.back(), "POST /tasks/" + id + "/fail");
    } else {
      EXPECT_EQ(calls.back(), "POST /ledger");
    }
  }
}

// A completion the coordinator rejects with 500 is only logged. No ledger entry is booked, no
// failure report is sent, and the task keeps the status "queued".
TEST(RenderTest, FailedCompletionIsOnlyLogged) {
  RenderBench b;
  b.h.coord.FailNext(fakes::FakeCoordinator::kComplete,
                     {.status = 500, .body = "db locked"});
  std::string id = b.Handle(RenderTask("true"));
  EXPECT_EQ(LogCount(b.h.logs, "report render for " + id + ": "), 1);
  EXPECT_TRUE(b.h.coord.Ledger().empty());
  EXPECT_EQ(b.Get(id).status, "queued");
  EXPECT_EQ(testing::Count(b.h.coord, "POST", "/tasks/" + id + "/fail"), 0);
}

// Unsafe input ids fail before any lookup, unsafe record names fail after the metadata fetch, and
// unsafe output names fail while capturing. Upper-case hex, a 15-digit id and path text are not
// ids; "", "..", "a/..", "x\ny" and "/" are not usable names.
TEST(RenderTest, UnsafeIdsAndNamesFailStaging) {
  struct Case {
    std::string ref;
    std::string file_name;  // the record's name when the ref is a file
    std::string want;
  };
  const Case cases[] = {
      {"file:../x", "", R"(render: stage inputs: file "../x": not a file id)"},
      {"file:00000000000000AB", "",
       R"(render: stage inputs: file "00000000000000AB": not a file id)"},
      {"file:000000000000001", "",
       R"(render: stage inputs: file "000000000000001": not a file id)"},
      {"file:0000000000000001", "..",
       R"(render: stage inputs: file 0000000000000001: unusable name "..")"},
      {"file:0000000000000001", "",
       R"(render: stage inputs: file 0000000000000001: unusable name "")"},
      {"file:0000000000000001", "a/..",
       R"(render: stage inputs: file 0000000000000001: unusable name "a/..")"},
      {"file:0000000000000001", "x\ny",
       "render: stage inputs: file 0000000000000001: unusable name \"x\\ny\""},
      {"output:a/..", "", R"(render: output a/..: unusable name "a/..")"},
      {"output:/", "", R"(render: output /: unusable name "/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    RenderBench b;
    // The record carries the case's name, so a good id leads to the name being tested.
    b.h.coord.AddFile({.name = c.file_name}, "IN");
    std::string id = b.Handle(RenderTask("true", {c.ref}));
    EXPECT_EQ(b.Get(id).result_ref, c.want);
    // Nothing but (for a good id) the mkdir reached the host.
    for (const auto& call : b.rec.calls) {
      EXPECT_TRUE(call.program == "ssh") << call.program;
    }
    // Only the record added above exists, so no output was uploaded.
    EXPECT_TRUE(b.h.coord.Files().size() == 1u);
  }
}

// Each recorded source either earns the rsync fast path or falls back to download and scp, and
// every case still ends done.
TEST(RenderTest, RecordedSources) {
  ScratchDir dir;
  const std::string local = dir.File("in.blend");
  std::ofstream(local) << "LOCAL";
  struct Case {
    const char* name;
    std::string src;
    std::string bytes;  // the coordinator's copy
    int rsync_exit;
    std::string via;
    std::string rsync_source;  // "" when rsync must not run
  };
  // Option-like sources, a local digest mismatch and a missing local file are refused before rsync
  // runs. A local path with the right digest is rsynced from the bare path, whether written plain,
  // with "localhost:" or with "ME:" (this_host "me"). A source on another machine is passed to
  // rsync as written, and its exit 12 falls back to the server.
  const Case cases[] = {
      {"option-like source", "-e x", "LOCAL", 0, "server", ""},
      {"option-like local path", "localhost:-x", "LOCAL", 0, "server", ""},
      {"local, wrong digest", "localhost:" + local, "OTHER", 0, "server", ""},
      {"local, no such file", "localhost:" + local + ".gone", "LOCAL", 0,
       "server", ""},
      {"local, right digest", "localhost:" + local, "LOCAL", 0, "rsync", local},
      {"this host, right digest", "ME:" + local, "LOCAL", 0, "rsync", local},
      {"plain path, right digest", local, "LOCAL", 0, "rsync", local},
      {"another machine, rsync fails", "farm7:/data/in.blend", "X", 12,
       "server", "farm7:/data/in.blend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderBench b({.ssh_host = "gpu1", .ssh_opts = {"-o", "Port=22"}});
    std::string f =
        b.h.coord.AddFile({.name = "in.blend", .src = c.src}, c.bytes);
    // The script reads the current case by reference; only rsync is scripted, and every other
    // program gets the default answer.
    b.rec.answer = [&](const Recorder::Call& call) {
      if (call.program == "rsync") {
        return commandResult{.output = "rsync error: remote to remote\n",
                             .code = c.rsync_exit};
      }
      return Recorder::Default(call);
    };
    std::string id = b.Handle(RenderTask("true", {"file:" + f}));
    EXPECT_EQ(b.Get(id).status, "done");
    std::vector<Recorder::Call> rsyncs;
    for (const auto& call : b.rec.calls) {
      if (call.program == "rsync") rsyncs.push_back(call);
    }
    if (c.rsync_source.empty()) {
      EXPECT_THAT(rsyncs, IsEmpty());
    } else {
      ASSERT_EQ(rsyncs.size(), 1u);
      // With no configured workdir, the input lands at "./in.blend".
      EXPECT_EQ(rsyncs[0].args,
                Args({"-az", "-e",
                      "ssh -o BatchMode=yes -o ConnectTimeout=10 -o Port=22",
                      c.rsync_source, "gpu1:./in.blend"}));
    }
    EXPECT_EQ(LogCount(b.h.logs, "staged input in.blend (via " + c.via +
                                     ") -> gpu1:./in.blend"),
              1);
    bool scp = false;
    for (const auto& call : b.rec.calls) scp = scp || call.program == "scp";
    // scp runs only when the input fell back to the server.
    EXPECT_EQ(scp, c.via == "server");
    // A recorded source that did not take the fast path is logged as a failed fast path exactly
    // once.
    if (c.via == "server" && !c.src.empty()) {
      EXPECT_EQ(LogCount(b.h.logs, "fast-path rsync for in.blend failed ("), 1);
    }
  }
  // Direct checks: an empty host, "localhost" and this_host in any case are stripped, while
  // another host stays.
  EXPECT_EQ(rsyncSource("localhost:/d/x", "me"), "/d/x");
  EXPECT_EQ(rsyncSource(":/d/x", "me"), "/d/x");
  EXPECT_EQ(rsyncSource("ME:/d/x", "me"), "/d/x");
  EXPECT_EQ(rsyncSource("other:/d/x", "me"), "other:/d/x");
  EXPECT_EQ(rsyncSource("/d/x", "me"), "/d/x");
}

// With no file references and no outputs, only the job's own ssh runs (no mkdir) and the result
// has no outputs line. The unknown "target:x" reference is ignored.
TEST(RenderTest, NoFilesNoMkdirNoOutputsNoLine) {
  RenderBench b;
  std::string id = b.Handle(RenderTask("echo hi", {"target:x"}));
  EXPECT_EQ(b.rec.Programs(), Args({"ssh"}));
  EXPECT_THAT(b.Get(id).result_ref, ::testing::Not(HasSubstr("outputs:")));
}

// Uses the real exec runner: 100000 'a's, "END", then "err" on stderr, and exit 4. A non-zero exit
// is not an error. stdout and stderr share one captured stream, cut to its last kRenderOutputTail
// bytes with truncated set.
TEST(RenderTest, ExecCommandRunner) {
  auto ok = execCommandRunner(base::Context(), "bash",
                              {"-c",
                               "head -c 100000 /dev/zero | tr '\\0' a; echo "
                               "END; echo err >&2; exit 4"});
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.code, 4);
  EXPECT_TRUE(ok.truncated);
  ASSERT_EQ(ok.output.size(), kRenderOutputTail);
  EXPECT_THAT(ok.output, ::testing::EndsWith("aaaEND\nerr\n"));

  // A program that cannot be started gives an error and code -1.
  auto missing =
      execCommandRunner(base::Context(), "kelvo-no-such-program", {});
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.code, -1);

  // A context cancelled before the call yields code -1.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto killed = execCommandRunner(ctx, "true", {});
  EXPECT_EQ(killed.code, -1);
}

TEST(RenderTest, RegisterRenderEndpoint) {
  for (std::string label : {"", "rtx-4090"}) {
    Harness h;
    Config cfg = h.BaseConfig();
    cfg.render = RenderConfig{.ssh_host = "gpu1", .gpu_label = label};
    auto r = NewRunner(cfg, h.Options());
    ASSERT_TRUE(r.has_value());
    std::string id = registerRenderEndpoint(base::Context(), **r, "box");
    ASSERT_FALSE(id.empty());
    auto eps = h.coord.Endpoints();
    ASSERT_EQ(eps.size(), 1u);
    // With no label, the model is built from the host: "gpu:gpu1".
    std::string model = label.empty() ? "gpu:gpu1" : label;
    EXPECT_EQ(eps[0].provider, "render");
    EXPECT_EQ(eps[0].address, "ssh://gpu1");
    EXPECT_EQ(eps[0].model, model);
    EXPECT_EQ(eps[0].machine, "box");
    EXPECT_EQ(LogCount(h.logs, "registered render target gpu1 (" + model + ")"),
              1);
  }
  Harness h;
  h.coord.FailNext(fakes::FakeCoordinator::kEndpoints, {.status = 500});
  Config cfg = h.BaseConfig();
  cfg.render = RenderConfig{.ssh_host = "gpu1"};
  auto r = NewRunner(cfg, h.Options());
  EXPECT_EQ(registerRenderEndpoint(base::Context(), **r, "box"), "");
  EXPECT_EQ(LogCount(h.logs, "register render endpoint gpu1: "), 1);
}

}  // namespace
}  // namespace kelvo::runner
