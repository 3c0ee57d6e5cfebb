/*
 * Fakes an image server whose routes all dispatch into one State guarded by a mutex and a
 * condition variable. Each accepted prompt becomes a Job in arrival order and stays unfinished
 * until the test calls Finish; after that /history reports it and /view serves its images. The
 * condition variable wakes the test-side waits (WaitForPrompts, WaitForHeldView) as well as /view
 * handlers parked by HoldViews. Before its normal answer each route checks ScriptedFailures, whose
 * scripted reply takes its place. The destructor sets stopping and wakes every waiter before it
 * stops the server.
 */
#include "fakes/fake_comfyui.h"

#include <condition_variable>
#include <utility>

#include "base/format.h"
#include "fakes/scripted.h"
#include "net/json_response.h"

namespace kelvo::fakes {
namespace {

using base::Json;

// One queued prompt: number is its 0-based queue position and id is derived from it; images and
// finished are set only by Finish.
struct Job {
  std::string id;
  std::string client_id;
  Json graph;
  int number = 0;
  bool finished = false;
  std::vector<ComfyImage> images;
};

// Every error goes out with status 400, an empty details string and an empty node_errors object.
void WriteComfyError(net::ResponseWriter& w, std::string_view type,
                     std::string_view message) {
  net::WriteJSON(w, 400,
                 Json{{"error",
                       {{"type", type},
                        {"message", message},
                        {"details", ""},
                        {"extra_info", Json::object()}}},
                      {"node_errors", Json::object()}});
}

}  // namespace

// Reached by the handlers through a weak_ptr and by FakeComfyUI's methods; every field is used
// only with mu held. held_views counts /view handlers parked right now, and frees_during_held_view
// counts /free calls that came in while that count was above zero.
struct FakeComfyUI::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Job> jobs;
  std::vector<std::string> checkpoints;
  int free_calls = 0;
  bool hold_views = false;
  bool stopping = false;
  int held_views = 0;
  int frees_during_held_view = 0;
  std::optional<Json> last_free;
  ScriptedFailures failures;

  // Linear scan; the caller must hold mu, and the returned pointer into jobs is only good while
  // the lock is held.
  Job* Find(std::string_view id) {
    for (auto& j : jobs) {
      if (j.id == id) return &j;
    }
    return nullptr;
  }

  void Prompt(net::ResponseWriter& w, net::ServerRequest& r) {
    auto body = r.ReadBody();
    // An unreadable body becomes an error Result, so it gets the same invalid_prompt answer as
    // text that is not JSON.
    auto doc = body ? base::ParseJson(*body)
                    : base::Result<Json>(base::Unexpected(body.error()));
    if (!doc || !doc->is_object()) {
      WriteComfyError(w, "invalid_prompt",
                      "the request body is not a JSON object");
      return;
    }
    const Json* graph = base::FindKey(*doc, "prompt");
    if (graph == nullptr || !graph->is_object()) {
      WriteComfyError(w, "no_prompt", "No prompt provided");
      return;
    }
    Job job;
    job.graph = *graph;
    // client_id is optional; a missing or non-string value leaves it empty.
    if (const Json* cid = base::FindKey(*doc, "client_id");
        cid != nullptr && cid->is_string()) {
      job.client_id = cid->get<std::string>();
    }
    {
      std::lock_guard lock(mu);
      // Number and id come from the job count under the lock, so concurrent prompts get distinct
      // ids: the first gets number 0 and "prompt-0001", the third number 2 and "prompt-0003".
      job.number = static_cast<int>(jobs.size());
      job.id = base::Sprintf("prompt-%04d", job.number + 1);
      jobs.push_back(job);
    }
    // Notifying after the lock is released wakes WaitForPrompts.
    cv.notify_all();
    net::WriteJSON(w, 200,
                   Json{{"prompt_id", job.id},
                        {"number", job.number},
                        {"node_errors", Json::object()}});
  }

  void History(net::ResponseWriter& w, net::ServerRequest& r) {
    std::string id(r.PathValue("id"));
    Json out = Json::object();
    std::lock_guard lock(mu);
    // An unknown id and an unfinished one both answer 200 with an empty object.
    if (Job* job = Find(id); job != nullptr && job->finished) {
      Json outputs = Json::object();
      for (const auto& img : job->images) {
        // Images are grouped under their node key in the order Finish got them: two images with
        // node "9" give {"9":{"images":[first, second]}}.
        Json& node = outputs[img.node];
        if (!node.contains("images")) node["images"] = Json::array();
        node["images"].push_back({{"filename", img.filename},
                                  {"subfolder", img.subfolder},
                                  {"type", img.type}});
      }
      out[id] = {{"prompt", Json::array({job->number, id, job->graph,
                                         Json::object(), Json::array()})},
                 {"outputs", outputs},
                 {"status",
                  {{"status_str", "success"},
                   {"completed", true},
                   {"messages", Json::array()}}}};
    }
    net::WriteJSON(w, 200, out);
  }

  void View(net::ResponseWriter& w, net::ServerRequest& r) {
    {
      std::unique_lock lock(mu);
      // Notifying before the wait wakes WaitForHeldView. The wait ends on ReleaseViews or on the
      // destructor's stopping flag. The lock is then dropped and taken again for the lookup.
      if (hold_views) {
        ++held_views;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold_views || stopping; });
        --held_views;
      }
    }
    std::string_view filename = r.QueryValue("filename");
    std::string_view subfolder = r.QueryValue("subfolder");
    std::string_view type = r.QueryValue("type");
    // A request without a type matches "output", and an image stored with an empty type counts as
    // "output" too.
    if (type.empty()) type = "output";
    std::string bytes;
    bool found = false;
    {
      std::lock_guard lock(mu);
      // When several finished images match, the last one scanned wins because each match
      // overwrites bytes; an image with an empty filename never matches.
      for (const auto& job : jobs) {
        if (!job.finished) continue;
        for (const auto& img : job.images) {
          if (!img.filename.empty() && img.filename == filename &&
              img.subfolder == subfolder &&
              (img.type.empty() ? "output" : img.type) == type) {
            bytes = img.bytes;
            found = true;
          }
        }
      }
    }
    if (!found) {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "image/png");
    w.WriteHeader(200);
    (void)w.Write(bytes);
  }

  // Only the checkpoint names are copied under the lock; the rest of the node description is
  // fixed, with ckpt_name given as [names, {tooltip}].
  void ObjectInfo(net::ResponseWriter& w) {
    Json names = Json::array();
    {
      std::lock_guard lock(mu);
      for (const auto& n : checkpoints) names.push_back(n);
    }
    Json node = {
        {"input",
         {{"required",
           {{"ckpt_name",
             Json::array(
                 {names, {{"tooltip", "The checkpoint to load."}}})}}}}},
        {"input_order", {{"required", Json::array({"ckpt_name"})}}},
        {"output", Json::array({"MODEL", "CLIP", "VAE"})},
        {"output_name", Json::array({"MODEL", "CLIP", "VAE"})},
        {"name", "CheckpointLoaderSimple"},
        {"display_name", "Load Checkpoint"},
        {"category", "loaders"},
        {"output_node", false}};
    net::WriteJSON(w, 200, Json{{"CheckpointLoaderSimple", node}});
  }

  // The body is read before the lock is taken. Each call is counted; last_free becomes nullopt for
  // a body that is not JSON and stays unchanged when the body could not be read.
  void Free(net::ResponseWriter& w, net::ServerRequest& r) {
    auto body = r.ReadBody();
    {
      std::lock_guard lock(mu);
      ++free_calls;
      if (held_views > 0) ++frees_during_held_view;
      if (body) {
        auto doc = base::ParseJson(*body);
        last_free = doc ? std::optional<Json>(*doc) : std::nullopt;
      }
    }
    w.WriteHeader(200);
  }
};

FakeComfyUI::FakeComfyUI()
    : state_(std::make_shared<State>()),
      server_(std::make_unique<net::testkit::FakeServer>()) {
  std::weak_ptr<State> weak = state_;
  // Each handler captures only a weak_ptr; when State is gone it returns without writing. Scripted
  // failures are looked up by the pattern the route was registered with, so FailNext must be given
  // one of the k* names exactly.
  auto route = [this, weak](const char* pattern, auto serve) {
    server_->OnHandler(pattern, [weak, pattern, serve](net::ResponseWriter& w,
                                                       net::ServerRequest& r) {
      // Holding the locked pointer keeps State alive while the handler runs.
      auto st = weak.lock();
      if (!st) return;
      net::testkit::Reply scripted;
      if (st->failures.Take(pattern, &scripted)) {
        PlayReply(scripted, w, r);
        return;
      }
      serve(*st, w, r);
    });
  };
  route(kPrompt, [](State& s, net::ResponseWriter& w, net::ServerRequest& r) {
    s.Prompt(w, r);
  });
  route(kHistory, [](State& s, net::ResponseWriter& w, net::ServerRequest& r) {
    s.History(w, r);
  });
  route(kView, [](State& s, net::ResponseWriter& w, net::ServerRequest& r) {
    s.View(w, r);
  });
  route(kObjectInfo, [](State& s, net::ResponseWriter& w, net::ServerRequest&) {
    s.ObjectInfo(w);
  });
  route(kFree, [](State& s, net::ResponseWriter& w, net::ServerRequest& r) {
    s.Free(w, r);
  });
}

// Setting stopping under the lock and then notifying wakes any /view handler parked by HoldViews,
// so it can finish before the server is stopped.
FakeComfyUI::~FakeComfyUI() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_->Stop();
}

std::string FakeComfyUI::URL() const { return server_->URL(); }

void FakeComfyUI::SetCheckpoints(std::vector<std::string> names) {
  std::lock_guard lock(state_->mu);
  state_->checkpoints = std::move(names);
}

std::vector<std::string> FakeComfyUI::PromptIds() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> ids;
  for (const auto& j : state_->jobs) ids.push_back(j.id);
  return ids;
}

std::optional<base::Json> FakeComfyUI::Graph(std::string_view prompt_id) const {
  std::lock_guard lock(state_->mu);
  if (Job* j = state_->Find(prompt_id)) return j->graph;
  return std::nullopt;
}

std::optional<std::string> FakeComfyUI::ClientId(
    std::string_view prompt_id) const {
  std::lock_guard lock(state_->mu);
  if (Job* j = state_->Find(prompt_id)) return j->client_id;
  return std::nullopt;
}

// Counts every prompt ever queued, finished or not.
bool FakeComfyUI::WaitForPrompts(size_t n, base::Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->jobs.size() >= n; });
}

// Calling it again for a finished job replaces its images.
bool FakeComfyUI::Finish(std::string_view prompt_id,
                         std::vector<ComfyImage> images) {
  std::lock_guard lock(state_->mu);
  Job* job = state_->Find(prompt_id);
  if (job == nullptr) return false;
  job->finished = true;
  job->images = std::move(images);
  return true;
}

// Affects /view requests that take the lock after this; no notify is needed, since nothing waits
// for holding to begin.
void FakeComfyUI::HoldViews() {
  std::lock_guard lock(state_->mu);
  state_->hold_views = true;
}

// Clears the flag, then wakes all held views at once.
void FakeComfyUI::ReleaseViews() {
  {
    std::lock_guard lock(state_->mu);
    state_->hold_views = false;
  }
  state_->cv.notify_all();
}

bool FakeComfyUI::WaitForHeldView(base::Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout,
                             [&] { return state_->held_views > 0; });
}

int FakeComfyUI::FreesDuringHeldView() const {
  std::lock_guard lock(state_->mu);
  return state_->frees_during_held_view;
}

int FakeComfyUI::FreeCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->free_calls;
}

std::optional<base::Json> FakeComfyUI::LastFreeRequest() const {
  std::lock_guard lock(state_->mu);
  return state_->last_free;
}

// The reply is stored in ScriptedFailures, which the route wrapper checks on every request.
void FakeComfyUI::FailNext(std::string_view route, net::testkit::Reply reply,
                           int times) {
  state_->failures.Add(route, std::move(reply), times);
}

std::vector<net::testkit::RecordedRequest> FakeComfyUI::Requests() const {
  return server_->Requests();
}

bool FakeComfyUI::WaitForRequests(size_t n, base::Duration timeout) const {
  return server_->WaitForRequests(n, timeout);
}

}  // namespace kelvo::fakes
