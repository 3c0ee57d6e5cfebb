/*
 * Runs the self-update command: it picks an update channel from the coordinator's GET /version
 * answer, warns about a plain-http channel and about a mirror that serves another version, then
 * either reports what the channel offers (-check) or hands the channel to selfupdate::CheckOnce to
 * replace the program file. ChooseChannel's result drives both paths, and its may_update flag
 * blocks only the install, so -check still reports when /version cannot be read. The running build
 * comes from CurrentSelfUpdateRuntime, which a live SelfUpdateRuntimeOverride redirects to a
 * struct the caller keeps. Both refusals come after the channel choice and the cross-check have
 * already fetched, but before CheckOnce is called.
 */
#include "cli/self_update.h"

#include <optional>
#include <string>
#include <utility>

#include "apiclient/client.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "runner/runner.h"
#include "selfupdate/selfupdate.h"
#include "version/version.h"

namespace kelvo::cli {
namespace {

// A function-local static gives one process-wide slot that starts null; returning a reference lets
// the override class both read and assign it. The pointee is not owned here.
const SelfUpdateRuntime*& RuntimeOverride() {
  static const SelfUpdateRuntime* runtime = nullptr;
  return runtime;
}

// The channel self-update follows, as chosen from GET /version.
struct Channel {
  std::string url;
  std::string label;
  bool may_update = true;
  std::optional<base::Error> version_error;  // why /version was unreadable
};

Channel ChooseChannel(const base::Context& ctx, const apiclient::Client& client,
                      const std::string& mirror) {
  Channel ch;
  auto reply = client.CoordinatorVersion(ctx);
  if (reply) {
    // Only whitespace, such as "  ", counts as no address at all.
    if (!base::TrimSpace(reply->update_url).empty()) {
      ch.url = selfupdate::TrimBase(reply->update_url) + "/cli";
      ch.label = "advertised update URL";
    } else {
      ch.url = mirror;
      ch.label =
          "coordinator mirror — the coordinator advertises NO update URL";
    }
    return ch;
  }
  ch.url = mirror;
  // A not-found answer means a coordinator older than the route, so only the label differs and
  // may_update stays true.
  if (base::Is(reply.error(), apiclient::ErrNotFound)) {
    ch.label =
        "coordinator mirror — this coordinator predates the advertised update "
        "URL";
    return ch;
  }
  ch.label = base::Sprintf(
      "coordinator mirror — /version UNREADABLE (%v), advertised URL unknown",
      reply.error());
  // This is the only branch that disables the install; version_error is set only here, which the
  // refusal in CmdSelfUpdate dereferences.
  ch.may_update = false;
  ch.version_error = reply.error();
  return ch;
}

// A not-published channel is reported and still returns success; any other manifest failure
// becomes the command's error with the "self-update -check:" prefix.
base::Status Check(const base::Context& ctx, const SelfUpdateRuntime& rt,
                   const Channel& ch) {
  // Every address printed below goes through this one redacted copy, so user information never
  // reaches the output.
  const std::string shown = selfupdate::RedactURL(ch.url);
  auto m = selfupdate::FetchManifest(ctx, ch.url);
  if (!m && base::Is(m.error(), selfupdate::ErrNotPublished)) {
    Out() << base::Sprintf("running  build %d (%s)\n", rt.build, rt.version)
          << base::Sprintf("channel  NOT PUBLISHED at %s (%s)\n", shown,
                           ch.label)
          << "status   this coordinator does not serve a CLI channel — it "
             "predates the\n"
             "         one this build expects. Nothing to update from; update "
             "the\n"
             "         COORDINATOR, then re-run this.\n";
    return FinishOutput();
  }
  if (!m) return base::Fail("self-update -check: %w", m.error());
  const int64_t channel_build = version::ParseBuildNum(m->version);
  Out() << base::Sprintf(
      "running  build %d (%s)\nchannel  build %d (%s)\nendpoint %s (%s)\n",
      rt.build, rt.version, channel_build, m->version, shown, ch.label);
  // Tested first because ParseBuildNum gives 0 for a version such as "dev", which would otherwise
  // compare as older than any numbered running build. A running build of 0 against channel build 5
  // falls through to BEHIND.
  if (channel_build == 0) {
    Out() << "status   UNKNOWN — the channel's version is not comparable; "
             "cannot tell whether this build is current\n";
  } else if (rt.build < channel_build) {
    Out() << "status   BEHIND — run `kelvo self-update` to install it\n";
  } else if (rt.build == channel_build) {
    Out() << "status   up to date\n";
  } else {
    Out() << "status   AHEAD of the channel — the channel is serving an "
             "older build\n";
  }
  return FinishOutput();
}

}  // namespace

// When version::Num() fails the build is 0, which every numbered channel build beats in Check.
SelfUpdateRuntime ProcessSelfUpdateRuntime() {
  SelfUpdateRuntime rt;
  auto num = version::Num();
  rt.build = num ? *num : 0;
  rt.version = version::String();
  rt.exe_path = selfupdate::ExecutablePath();
  return rt;
}

SelfUpdateRuntime CurrentSelfUpdateRuntime() {
  const SelfUpdateRuntime* o = RuntimeOverride();
  // Returns a copy, so later changes to the override's target do not reach a runtime already
  // taken.
  return o != nullptr ? *o : ProcessSelfUpdateRuntime();
}

// Keeps the previous pointer so nested overrides unwind in reverse order; the destructor puts it
// back.
SelfUpdateRuntimeOverride::SelfUpdateRuntimeOverride(
    const SelfUpdateRuntime* runtime)
    : prev_(RuntimeOverride()) {
  RuntimeOverride() = runtime;
}
SelfUpdateRuntimeOverride::~SelfUpdateRuntimeOverride() {
  RuntimeOverride() = prev_;
}

// Addresses are compared as exact strings. The channel is fetched first so that an unreadable
// channel stays silent here and is left to the caller's own fetch.
void warnIfMirrorDisagrees(const base::Context& ctx, const std::string& channel,
                           const std::string& mirror) {
  if (channel == mirror) return;
  auto ours = selfupdate::FetchManifest(ctx, channel);
  if (!ours) return;  // the caller reports a channel it cannot read
  auto theirs = selfupdate::FetchManifest(ctx, mirror);
  if (!theirs) {
    if (base::Is(theirs.error(), selfupdate::ErrNotPublished)) return;
    Err() << base::Sprintf(
        "warning: could not read the coordinator mirror %s to cross-check: "
        "%v\n",
        selfupdate::RedactURL(mirror), theirs.error());
    return;
  }
  // Only the version strings are compared, not the digests.
  if (ours->version != theirs->version) {
    Err() << base::Sprintf(
        "warning: CHANNEL DISAGREEMENT — %s serves %s but %s serves %s\n"
        "         using the advertised channel; the coordinator's mirror is "
        "stale (forge #1091)\n",
        selfupdate::RedactURL(channel), ours->version,
        selfupdate::RedactURL(mirror), theirs->version);
  }
}

base::Status CmdSelfUpdate(const base::Context& ctx, apiclient::Client& client,
                           const Args& args) {
  auto fs = NewFlagSet("self-update");
  bool* check = fs->Bool(
      "check", false,
      "report what the channel offers and exit; never replace the binary");
  bool* force = fs->Bool(
      "force", false,
      "apply the channel's build even if it is older than or equal to this "
      "one (recovery from a bad release; the sha256 check still applies)");
  // Unlike the other commands, a bad flag or -h ends this one through its
  // error (exit 1), never straight from the flag reader.
  base::ParseResult parsed = fs->Parse(args);
  // Help and flag errors come back as errors through FinishOutput rather than exiting, which gives
  // exit 1.
  if (parsed.outcome == base::ParseResult::Outcome::kHelp) {
    return FinishOutput(base::Fail("flag: help requested"));
  }
  if (parsed.outcome == base::ParseResult::Outcome::kError) {
    return FinishOutput(base::Unexpected(base::Error(parsed.error)));
  }
  if (fs->NArg() > 0) {
    return base::Fail(
        "self-update takes no positional arguments, got %q\n  usage: kelvo "
        "self-update [-check] [-force]",
        base::Join(fs->Args(), " "));
  }

  // The mirror is built from the client's base address even when a channel is advertised, so the
  // cross-check has something to compare against.
  const std::string mirror =
      selfupdate::TrimBase(client.BaseURL()) + "/update/cli";
  const Channel ch = ChooseChannel(ctx, client, mirror);
  // Over plain http to another machine the digest and the binary arrive
  // through the same unauthenticated channel: said once, and the update
  // goes on as every other update client of the system does.
  if (runner::IsPlainRemoteHTTP(ch.url)) {
    Err() << base::Sprintf(
        "warning: self-update channel %s is plain http: the digest and the "
        "binary come through the same unauthenticated channel\n",
        selfupdate::RedactURL(ch.url));
  }
  // Runs for -check and for the install alike, so either one can print the disagreement warning.
  warnIfMirrorDisagrees(ctx, ch.url, mirror);
  const SelfUpdateRuntime rt = CurrentSelfUpdateRuntime();

  // Returns before both refusals, which is why -check reports even against a defaulted coordinator
  // or an unreadable /version.
  if (*check) return Check(ctx, rt, ch);

  // The configuration is read only on the install path, after the channel fetches above.
  if (LoadConfig().coordinator_defaulted) {
    return FinishOutput(base::Fail(
        "self-update: refusing to update when the coordinator URL is at its "
        "default\n  ⛔ Updating against a defaulted coordinator is unsafe — "
        "set KELVO_COORDINATOR or configure a valid config.json before "
        "running self-update"));
  }
  if (!ch.may_update) {
    return FinishOutput(base::Fail(
        "self-update: refusing to update — the coordinator's advertised update "
        "URL\n  could not be read (%w), so the only remaining source is its "
        "local mirror, which is\n  what this fix exists to stop using. "
        "`self-update -check` still reports. Re-run when\n  the coordinator "
        "answers",
        *ch.version_error));
  }

  selfupdate::Options opts;
  opts.base_url = ch.url;
  opts.interval = base::Duration(0);
  // CheckOnce compares the channel's build with this number unless force is set.
  opts.local_version = rt.build;
  opts.force = *force;
  opts.frozen = false;
  // The new program is never started; the message below tells the user the next invocation runs
  // it.
  opts.no_exec = true;
  opts.exe_path = rt.exe_path;
  // Each progress line from CheckOnce goes to standard error with a newline added, which is where
  // the "newer build" and "installed" lines appear.
  opts.logf = [](std::string_view line) { Err() << line << "\n"; };
  auto replaced = selfupdate::CheckOnce(ctx, opts);
  // As in Check, a channel that is not published is no failure: the command explains and succeeds.
  if (!replaced && base::Is(replaced.error(), selfupdate::ErrNotPublished)) {
    Out() << base::Sprintf(
                 "nothing to update from: %s does not serve a CLI channel (it "
                 "predates this build).\n",
                 selfupdate::RedactURL(ch.url))
          << "update the coordinator first, then re-run.\n";
    return FinishOutput();
  }
  if (!replaced)
    return FinishOutput(base::Fail("self-update: %w", replaced.error()));
  // False means CheckOnce replaced nothing, as when the channel's build is not newer without
  // -force, or is the same file with it.
  if (*replaced) {
    Out() << "updated — the next `kelvo` invocation runs the new build\n";
  } else {
    Out() << base::Sprintf("already up to date (build %d, %s)\n", rt.build,
                           rt.version);
  }
  return FinishOutput();
}

}  // namespace kelvo::cli
