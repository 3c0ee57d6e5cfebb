/*
 * Implements LinearProvider by writing GraphQL documents as text, with every caller value inserted
 * through GqlStr. Each document is sent with GraphQL to LinearEndpoint, using the LinearAuth hook.
 * The small structs and their FromJson functions mirror only the fields read from "data":
 * issues.nodes for Search and workflowStates.nodes for the state lookup. SetStatus chains two
 * calls, putting the first looked-up state id into the update.
 */
#include "tracker/linear.h"

#include <utility>

#include "base/format.h"
#include "tracker/helpers.h"
#include "tracker/tracker_json.h"

namespace kelvo::tracker {
namespace {

struct LinearState {
  std::string name;
};

base::Status FromJson(const base::Json& j, LinearState* s) {
  return base::JsonReader(j, "linearState").Get("name", &s->name).status();
}

struct LinearIssue {
  std::string id;
  std::string title;
  LinearState state;
};

// A field missing from a node keeps its default, so an issue without state yields an empty state
// name.
base::Status FromJson(const base::Json& j, LinearIssue* i) {
  return base::JsonReader(j, "linearIssue")
      .Get("id", &i->id)
      .Get("title", &i->title)
      .Get("state", &i->state)
      .status();
}

struct LinearIssues {
  std::vector<LinearIssue> nodes;
};

base::Status FromJson(const base::Json& j, LinearIssues* c) {
  return base::JsonReader(j, "linearIssues").Get("nodes", &c->nodes).status();
}

struct LinearSearch {
  LinearIssues issues;
};

base::Status FromJson(const base::Json& j, LinearSearch* s) {
  return base::JsonReader(j, "linearSearch").Get("issues", &s->issues).status();
}

struct LinearStateRef {
  std::string id;
};

base::Status FromJson(const base::Json& j, LinearStateRef* s) {
  return base::JsonReader(j, "linearStateRef").Get("id", &s->id).status();
}

struct LinearStates {
  std::vector<LinearStateRef> nodes;
};

base::Status FromJson(const base::Json& j, LinearStates* c) {
  return base::JsonReader(j, "linearStates").Get("nodes", &c->nodes).status();
}

struct LinearStateLookup {
  LinearStates workflow_states;
};

base::Status FromJson(const base::Json& j, LinearStateLookup* l) {
  return base::JsonReader(j, "linearStateLookup")
      .Get("workflowStates", &l->workflow_states)
      .status();
}

}  // namespace

// An empty base_url means kLinearRoot. Any other value is returned exactly, trailing slash
// included.
std::string LinearEndpoint(const Config& cfg) {
  return cfg.base_url.empty() ? std::string(kLinearRoot) : cfg.base_url;
}

// The token is moved into the hook, which sets it as the whole Authorization value on each
// request.
RequestHook LinearAuth(std::string token) {
  return [token = std::move(token)](net::Request& req) {
    net::SetHeader(req.headers, "Authorization", token);
  };
}

base::Status LinearProvider::AddComment(const base::Context& ctx,
                                        const Config& cfg,
                                        std::string_view item_id,
                                        std::string_view body) const {
  // Example: id a1 and body Started give mutation { commentCreate(input: { issueId: "a1", body:
  // "Started" }) { success } }. The answer is not decoded into anything.
  std::string doc =
      "mutation { commentCreate(input: { issueId: " + GqlStr(item_id) +
      ", body: " + GqlStr(body) + " }) { success } }";
  return GraphQL(ctx, LinearEndpoint(cfg), doc, nullptr, LinearAuth(cfg.token));
}

base::Result<std::vector<Item>> LinearProvider::Search(
    const base::Context& ctx, const Config& cfg) const {
  std::string filter;
  // Without a label the document has no filter argument at all.
  if (!cfg.label.empty()) {
    filter =
        "(filter: { labels: { name: { eq: " + GqlStr(cfg.label) + " } } })";
  }
  std::string doc =
      "query { issues" + filter + " { nodes { id title state { name } } } }";
  // A null or absent data leaves reply empty, which gives no items rather than an error.
  LinearSearch reply;
  if (auto ok =
          GraphQL(ctx, LinearEndpoint(cfg), doc, &reply, LinearAuth(cfg.token));
      !ok) {
    return base::Unexpected(ok.error());
  }
  std::vector<Item> items;
  items.reserve(reply.issues.nodes.size());
  for (LinearIssue& issue : reply.issues.nodes) {
    items.push_back(Item{std::move(issue.id), std::move(issue.title),
                         std::move(issue.state.name)});
  }
  return items;
}

base::Status LinearProvider::SetStatus(const base::Context& ctx,
                                       const Config& cfg,
                                       std::string_view item_id,
                                       std::string_view status) const {
  const std::string endpoint = LinearEndpoint(cfg);
  std::string lookup =
      "query { workflowStates(filter: { name: { eq: " + GqlStr(status) +
      " } }) { nodes { id } } }";
  LinearStateLookup states;
  if (auto ok = GraphQL(ctx, endpoint, lookup, &states, LinearAuth(cfg.token));
      !ok) {
    // A failed lookup is returned as it is, and no update is sent.
    return ok;
  }
  if (states.workflow_states.nodes.empty()) {
    return base::Fail("linear: no workflow state named %q", status);
  }
  // Only the first matching state is used, and later ones are ignored.
  std::string update =
      "mutation { issueUpdate(id: " + GqlStr(item_id) +
      ", input: { stateId: " + GqlStr(states.workflow_states.nodes.front().id) +
      " }) { success } }";
  return GraphQL(ctx, endpoint, update, nullptr, LinearAuth(cfg.token));
}

}  // namespace kelvo::tracker
