// The life of a pipeline on the HTTP interface: a review verdict, landing
// an approved change on the project's forge, listing pipelines, finding a
// task's pipeline, cancelling one, and re-deriving a draft's verdict.
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/reply.h"
#include "api/request_values.h"
#include "api/result_fields.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "forge/registry.h"
#include "record/pipeline.h"
#include "record/task.h"

namespace kelvo::api {
namespace {

// How long marking a merged change landed may take once the client that
// asked for it is gone.
constexpr auto kLandMarkTimeout = std::chrono::seconds(30);

// Body of a review call; the verdict is checked by Approves and Rejects, not by the decoder.
struct ReviewRequest {
  std::string verdict;
};

base::Status FromJson(const base::Json& j, ReviewRequest* req) {
  return base::JsonReader(j, "reviewRequest")
      .Get("verdict", &req->verdict)
      .status();
}

// Body of a land call: branch replaces the draft's branch, an empty base becomes "main", force
// lifts the failed-test and replaced-draft gates, and squash goes to the forge merge.
struct LandRequest {
  std::string branch;
  std::string base;
  bool force = false;
  bool squash = false;
};

base::Status FromJson(const base::Json& j, LandRequest* req) {
  return base::JsonReader(j, "landRequest")
      .Get("branch", &req->branch)
      .Get("base", &req->base)
      .Get("force", &req->force)
      .Get("squash", &req->squash)
      .status();
}

// Exactly "approve", or "approve:" followed by any note; "Approve", "approve " and "approved"
// match neither this nor Rejects.
bool Approves(std::string_view verdict) {
  return verdict == "approve" || verdict.starts_with("approve:");
}

bool Rejects(std::string_view verdict) {
  return verdict == "reject" || verdict.starts_with("reject:");
}

// Credits approver to the parent task of the pipeline whose review task is review_id; a failed
// recording is only logged, so the verdict's reply is unchanged.
void RecordApprover(store::Store& st, const base::Context& ctx,
                    std::string_view review_id, std::string_view approver) {
  auto p = st.PipelineByReviewTask(ctx, review_id);
  if (!p) return;  // not a pipeline's review: nobody to approve for
  if (auto rec = st.RecordApproval(ctx, p->parent_task, approver); !rec) {
    base::Logf("record approval for %s: %v", p->parent_task, rec.error());
  }
}

// The approval is recorded only once a verdict that approves stands: after
// this call's own completion, or, for a second verdict, when the stored one
// approves too (a co-signer). A rejected review never gains approvers.
void ReviewTask(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  ReviewRequest req;
  if (!ReadJSON(w, r, &req)) return;
  // Checked before the store is touched, so a malformed verdict leaves the review queued and adds
  // no approver.
  if (!Approves(req.verdict) && !Rejects(req.verdict)) {
    net::WriteError(w, 400, "verdict must be approve or reject");
    return;
  }
  store::Store& st = s.Store(r);
  const std::string id(r.PathValue("id"));
  const std::string approver = PrincipalFrom(r).name;
  // Only the call that completes the task sees success; otherwise the error tells a later verdict,
  // an unknown id and any other failure apart.
  auto done = st.CompleteTaskOnce(r.context(), id, req.verdict);
  if (done) {
    if (Approves(req.verdict)) RecordApprover(st, r.context(), id, approver);
    net::WriteNoContent(w);
    return;
  }
  if (base::Is(done.error(), record::ErrTaskAlreadyCompleted)) {
    // A late approval counts only if the stored verdict approves: after alice's "approve", bob's
    // "approve: me too" makes two approvers; after "reject: no tests", bob's approve adds none. A
    // late reject never records anything.
    if (Approves(req.verdict)) {
      auto task = st.GetTask(r.context(), id);
      if (task && Approves(task->result_ref))
        RecordApprover(st, r.context(), id, approver);
    }
    // Unlike the other errors here, this conflict is answered as JSON.
    base::OrderedJson reply;
    reply["error"] = "a verdict has already been recorded for this review";
    WriteJSON(w, 409, reply);
    return;
  }
  if (store::IsNotFound(done.error())) {
    WriteNotFound(w);
    return;
  }
  net::WriteError(w, 500, done.error().text());
}

// One land per pipeline at a time, from the policy check to the pipeline's
// change to "done", so that two lands never both reach the forge.
class LandGuard {
 public:
  using Key = std::tuple<const Server*, std::string, std::string>;

  // False when a land of the key is already in progress.
  bool Acquire(const Key& key) {
    std::lock_guard lock(mu_);
    // insert reports false for a key already in the set, which refuses the second land until Drop
    // erases it.
    return held_.insert(key).second;
  }
  void Drop(const Key& key) {
    std::lock_guard lock(mu_);
    held_.erase(key);
  }

 private:
  // Guards held_, since Acquire and Drop run from concurrent requests.
  std::mutex mu_;
  std::set<Key> held_;
};

LandGuard& Guard() {
  // Created once on first use and never deleted, so one set is shared by every Server in the
  // process and stays usable to the end.
  static LandGuard* guard = new LandGuard();
  return *guard;
}

// Holds a LandGuard key for its own lifetime; the destructor drops only a key this object
// acquired, so a refused hold cannot release the land that refused it.
class LandHold {
 public:
  explicit LandHold(LandGuard::Key key) : key_(std::move(key)) {
    held_ = Guard().Acquire(key_);
  }
  ~LandHold() {
    if (held_) Guard().Drop(key_);
  }
  // Not copyable: a copy's destructor would drop the key a second time.
  LandHold(const LandHold&) = delete;
  LandHold& operator=(const LandHold&) = delete;
  bool held() const { return held_; }

 private:
  LandGuard::Key key_;
  bool held_ = false;
};

// 409 for a task with no pipeline, also used when the task itself is missing.
void WriteNoPipeline(net::ResponseWriter& w, std::string_view id) {
  net::WriteError(
      w, 409,
      base::Sprintf(
          "land refused: %q has no pipeline, so nothing approved it; nothing "
          "was merged",
          id));
}

void WriteNotApproved(net::ResponseWriter& w, std::string_view id,
                      std::string_view status) {
  net::WriteError(w, 409,
                  base::Sprintf("land refused: pipeline for %q is %q, not "
                                "approved; nothing was merged",
                                id, status));
}

void LandTask(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  // An absent or unreadable body means every default: nothing decoded
  // before the fault (a `force`, say) survives it.
  LandRequest req;
  if (auto body = ReadJSONValue(r); body) {
    if (!FromJson(*body, &req)) req = LandRequest{};
  }
  store::Store& st = s.Store(r);
  const base::Context& ctx = r.context();
  const std::string id(r.PathValue("id"));
  const RequestTenant* tenant = r.values().Get<RequestTenant>();
  // The hold lasts until LandTask returns, across every check below and the merge; a request
  // without a tenant uses an empty tenant id.
  LandHold hold({&s, tenant != nullptr ? tenant->id : std::string(), id});
  if (!hold.held()) {
    net::WriteError(w, 409,
                    base::Sprintf("land refused: a land of %q is already in "
                                  "progress; nothing was merged",
                                  id));
    return;
  }

  // The land policy fails closed: a parent that cannot be read is never
  // waved through.
  auto task = st.GetTask(ctx, id);
  // A missing task answers like a missing pipeline (409); any other read failure is 500.
  if (!task) {
    if (store::IsNotFound(task.error())) {
      WriteNoPipeline(w, id);
    } else {
      net::WriteError(w, 500,
                      base::Sprintf("land refused: cannot read task %q: %v", id,
                                    task.error()));
    }
    return;
  }
  const Principal caller = PrincipalFrom(r);
  // The store's policy judges the task's project and id and the caller's name and role; failing to
  // decide is 500, a refusal 403 with the store's reason.
  auto decision =
      st.LandAllowed(ctx, task->project, id, caller.name, caller.role);
  if (!decision) {
    net::WriteError(w, 500, decision.error().text());
    return;
  }
  if (!decision->allowed) {
    net::WriteError(w, 403, "land blocked by policy: " + decision->reason);
    return;
  }

  auto pipeline = st.PipelineFor(ctx, id);
  if (!pipeline) {
    if (store::IsNotFound(pipeline.error())) {
      WriteNoPipeline(w, id);
    } else {
      net::WriteError(
          w, 500,
          base::Sprintf("land refused: cannot read pipeline for %q: %v", id,
                        pipeline.error()));
    }
    return;
  }
  // Only "approved" goes on; any other status is refused with that status named.
  if (pipeline->status != "approved") {
    WriteNotApproved(w, id, pipeline->status);
    return;
  }

  std::string reviewed_branch;
  // The reviewed branch is the first branch= found among the review task's context refs; an
  // unreadable review, or one with no branch, leaves it empty, which turns the mismatch gate off.
  if (!pipeline->review_task.empty()) {
    if (auto review = st.GetTask(ctx, pipeline->review_task)) {
      for (const std::string& ref : review->context_refs) {
        reviewed_branch = BranchFromResult(ref);
        if (!reviewed_branch.empty()) break;
      }
    }
  }
  std::string draft_ref;
  // An unreadable draft leaves draft_ref empty: no branch and an unknown verdict, so neither gate
  // below blocks.
  if (!pipeline->draft_task.empty()) {
    if (auto draft = st.GetTask(ctx, pipeline->draft_task))
      draft_ref = draft->result_ref;
  }
  const std::string draft_branch = BranchFromResult(draft_ref);
  const Verification verified = VerificationFromResult(draft_ref);
  // Only a known failure blocks; "passed=maybe" or no passed= field lets the land continue, and
  // force overrides even passed=false.
  if (verified.known && !verified.passed && !req.force) {
    net::WriteError(
        w, 409,
        base::Sprintf(
            "land blocked: execute reported passed=false for branch %s; "
            "re-run the tests or land with force",
            draft_branch));
    return;
  }
  // Both branches must be known and differ: reviewed task/a with draft task/b is refused unless
  // force; an empty side skips the check.
  if (!reviewed_branch.empty() && !draft_branch.empty() &&
      reviewed_branch != draft_branch && !req.force) {
    net::WriteError(
        w, 409,
        base::Sprintf(
            "land blocked: the reviewed branch %s is not the branch that "
            "would be merged %s; the draft was replaced after review. "
            "Re-review, or land with force.",
            reviewed_branch, draft_branch));
    return;
  }
  // A branch named in the body wins over the draft's.
  const std::string branch = !req.branch.empty() ? req.branch : draft_branch;

  // A forge setting that cannot be read is not "no forge": landing without
  // a merge would mark an unmerged change done.
  auto again = st.GetTask(ctx, id);
  if (!again) {
    net::WriteError(
        w, 500,
        base::Sprintf("land refused: cannot read forge settings for %q: %v", id,
                      again.error()));
    return;
  }
  // An error here is a failed read; an empty optional is a project without a forge, which skips
  // the merge below.
  auto cfg = st.GetForgeConfig(ctx, again->project);
  if (!cfg) {
    net::WriteError(
        w, 500,
        base::Sprintf("land refused: cannot read forge settings for %q: %v", id,
                      cfg.error()));
    return;
  }

  std::string merged;
  // With no branch or no forge nothing is merged, merged stays empty and the pipeline is still
  // marked landed.
  if (!branch.empty() && cfg->has_value()) {
    // A cancel that came in while the checks ran must stop the merge.
    auto now = st.PipelineFor(ctx, id);
    if (!now) {
      net::WriteError(
          w, 500,
          base::Sprintf("land refused: cannot read pipeline for %q: %v", id,
                        now.error()));
      return;
    }
    if (now->status != "approved") {
      WriteNotApproved(w, id, now->status);
      return;
    }
    const forge::Config& forge_cfg = **cfg;
    const std::string base = req.base.empty() ? "main" : req.base;
    auto result = forge::MergeBranch(ctx, forge_cfg, base, branch, "Land " + id,
                                     req.squash);
    // A failed merge answers 409 and returns before the pipeline is marked, so it stays approved;
    // the note tells when the repository path was derived rather than configured.
    if (!result) {
      base::Logf("land %s: forge auto-merge failed (branch %s): %v", id, branch,
                 result.error());
      std::string text = base::Sprintf("merge failed for branch %q: %v", branch,
                                       result.error());
      if (forge_cfg.derived) {
        text += base::Sprintf(
            "\nnote: the repository path %q was not configured but derived "
            "from the default "
            "forge owner and project name — set it explicitly for this project",
            forge_cfg.repo);
      }
      net::WriteError(w, 409, text);
      return;
    }
    merged = *result;
  }

  // Once merged, the change is marked landed even when the client has gone.
  auto [mark_ctx, cancel] =
      merged.empty() ? base::WithCancel(ctx)
                     : base::WithTimeout(base::Context(), kLandMarkTimeout);
  auto landed = st.LandPipeline(mark_ctx, id);
  if (!landed) {
    std::string text = landed.error().text();
    // When the forge already merged, the reply says so, since the pipeline was not marked landed.
    if (!merged.empty()) {
      text += base::Sprintf("\nnote: branch %q was merged on the forge: %s",
                            branch, merged);
    }
    net::WriteError(w, 400, text);
    return;
  }
  std::string result = *landed;
  if (!branch.empty()) {
    // Trailing CR and LF are trimmed so the branch starts its own line: "ok" plus CR LF with
    // branch task/x becomes "ok", a newline, then "landed-branch=task/x".
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
      result.pop_back();
    result += "\nlanded-branch=" + branch;
  }
  base::OrderedJson reply;
  reply["result"] = result;
  reply["merged"] = merged;
  reply["branch"] = branch;
  // Always empty on this path: a failed merge was answered with 409 above.
  reply["mergeError"] = "";
  WriteJSON(w, 200, reply);
}

// p is a copy, so the server's attempt cap replaces max_attempts only in the reply.
base::OrderedJson PipelineJSON(const Server& s, record::Pipeline p) {
  p.max_attempts = s.max_attempts();
  return record::ToJson(p);
}

void ListPipelines(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  // A missing or empty status is 400; an unknown one lists nothing.
  const std::string status(r.QueryValue("status"));
  if (status.empty()) {
    net::WriteError(w, 400, "status query parameter is required");
    return;
  }
  auto list = s.Store(r).PipelinesByStatus(r.context(), status);
  if (!list) {
    net::WriteError(w, 500,
                    base::Sprintf("pipelines by status: %v", list.error()));
    return;
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (const record::Pipeline& p : *list) out.push_back(PipelineJSON(s, p));
  WriteJSON(w, 200, out);
}

void PipelineByTaskID(const Server& s, net::ResponseWriter& w,
                      net::ServerRequest& r) {
  // Every failure, a store error included, is answered 404.
  auto p = s.Store(r).PipelineByTaskID(r.context(), r.PathValue("id"));
  if (!p) {
    net::WriteError(w, 404, "task is not part of any pipeline");
    return;
  }
  WriteJSON(w, 200, PipelineJSON(s, *p));
}

void CancelPipeline(const Server& s, net::ResponseWriter& w,
                    net::ServerRequest& r) {
  const std::string id(r.PathValue("id"));
  auto previous = s.Store(r).CancelPipeline(r.context(), id);
  // Not found is 404, an already-done pipeline 409, any other refusal 400 with the store's text;
  // on success the reply carries the status it had before.
  if (!previous) {
    if (store::IsNotFound(previous.error())) {
      net::WriteError(w, 404, "pipeline not found: " + id);
    } else if (base::Is(previous.error(), record::ErrPipelineAlreadyDone)) {
      net::WriteError(w, 409, previous.error().text());
    } else {
      net::WriteError(w, 400, previous.error().text());
    }
    return;
  }
  base::OrderedJson reply;
  reply["cancelled"] = true;
  reply["previous"] = *previous;
  WriteJSON(w, 200, reply);
}

void RevalidateTask(const Server& s, net::ResponseWriter& w,
                    net::ServerRequest& r) {
  store::Store& st = s.Store(r);
  const base::Context& ctx = r.context();
  const std::string id(r.PathValue("id"));
  // The id may name the parent or, failing that, the draft task.
  auto p = st.PipelineFor(ctx, id);
  if (!p) p = st.PipelineByDraftTask(ctx, id);
  if (!p) {
    net::WriteError(w, 404, "no pipeline found for task " + id);
    return;
  }
  if (p->draft_task.empty()) {
    net::WriteError(w, 400,
                    "pipeline " + p->parent_task +
                        " has no draft task; nothing to revalidate");
    return;
  }
  auto draft = st.GetTask(ctx, p->draft_task);
  // Any failure to read the draft, not only its absence, is answered 404.
  if (!draft) {
    net::WriteError(
        w, 404,
        "draft task " + p->draft_task + " not found: " + draft.error().text());
    return;
  }
  const std::string branch = BranchFromResult(draft->result_ref);
  if (branch.empty()) {
    net::WriteError(w, 400,
                    "no branch recorded for the draft of pipeline " +
                        p->parent_task +
                        "; cannot revalidate without a known branch");
    return;
  }
  const Verification v = VerificationFromResult(draft->result_ref);
  // The verdict must be on the first line: "branch=task/u", a blank line, then "passed=true" has a
  // branch but no known result, so nothing is recorded.
  if (!v.known) {
    net::WriteError(w, 400,
                    "no verification result recorded for branch " + branch +
                        "; nothing to revalidate");
    return;
  }
  // The pipeline's draft verdict is set from the known result and the draft's whole result
  // reference.
  if (auto set =
          st.SetDraftVerdict(ctx, p->parent_task, v.passed, draft->result_ref);
      !set) {
    net::WriteError(w, 500, "record draft verdict: " + set.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["task"] = id;
  reply["pipeline"] = p->parent_task;
  reply["draft"] = p->draft_task;
  reply["branch"] = branch;
  reply["passed"] = v.passed;
  WriteJSON(w, 200, reply);
}

}  // namespace

// Patterns are a method and a path; each {id} is read back with PathValue("id").
void RegisterReviewRoutes(RouteTable& t) {
  t.Handle("POST /tasks/{id}/review", ReviewTask);
  t.Handle("POST /tasks/{id}/land", LandTask);
  t.Handle("GET /pipelines", ListPipelines);
  t.Handle("GET /pipelines/by-task/{id}", PipelineByTaskID);
  t.Handle("POST /tasks/{id}/cancel", CancelPipeline);
  t.Handle("POST /tasks/{id}/revalidate", RevalidateTask);
}

}  // namespace kelvo::api
