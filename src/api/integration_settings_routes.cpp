// Each project's issue-tracker connection and notification targets, and a
// test alert to every target of a project.
//
// Only names the tracker and notification registries know are accepted.
// Replies are built from the views below, never from the stored records:
// no token is ever shown, and a target's URL, which for chat webhooks is
// itself the credential, is shown as scheme, host and port only. Errors of
// a test send are masked the same way before they are answered.
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "notify/registry.h"
#include "notify/safe_send.h"
#include "record/integration.h"
#include "tracker/registry.h"

namespace kelvo::api {
namespace {

// The reply of GET /integrations/tracker.
struct TrackerInfo {
  bool configured = false;
  record::TrackerConfig config;  // the token is never read from it
  std::vector<std::string> supported;
};

base::OrderedJson ToJson(const TrackerInfo& v) {
  base::OrderedJson j;
  // "project" is written whether or not a tracker is configured; the fields below appear only when
  // one is, so an unconfigured project answers with just configured, project and supported.
  j["configured"] = v.configured;
  j["project"] = v.config.project;
  if (v.configured) {
    j["provider"] = v.config.provider;
    j["baseUrl"] = v.config.base_url;
    j["email"] = v.config.email;
    j["query"] = v.config.query;
    j["label"] = v.config.label;
    j["statusStart"] = v.config.status_start;
    j["statusDone"] = v.config.status_done;
  }
  j["supported"] = v.supported;
  return j;
}

// One target as replies show it: the URL reduced, "hasToken" for the token.
struct NotifyTargetView {
  std::string target;
  std::string url;
  std::string channel;
  std::string recipients;
  std::string min_severity;
  bool has_token = false;
};

NotifyTargetView ViewOf(const record::NotifyTarget& t) {
  // has_token is true exactly when the stored token is non-empty, so the reply tells whether a
  // token is set while the token string itself is never copied into the view.
  return {t.target,       notify::ReducedURL(t.url), t.channel, t.recipients,
          t.min_severity, !t.token.empty()};
}

base::OrderedJson ToJson(const NotifyTargetView& v) {
  base::OrderedJson j;
  j["target"] = v.target;
  j["url"] = v.url;
  j["channel"] = v.channel;
  j["recipients"] = v.recipients;
  j["minSeverity"] = v.min_severity;
  j["hasToken"] = v.has_token;
  return j;
}

struct NotifyInfo {
  std::string project;
  std::vector<NotifyTargetView> targets;
  std::vector<std::string> supported;
};

base::OrderedJson ToJson(const NotifyInfo& v) {
  base::OrderedJson j;
  j["project"] = v.project;
  // The key is set to an empty array first, so a project with no targets answers "targets": []
  // instead of leaving the key unset.
  j["targets"] = base::OrderedJson::array();
  for (const NotifyTargetView& t : v.targets) j["targets"].push_back(ToJson(t));
  j["supported"] = v.supported;
  return j;
}

struct NotifyTestResult {
  std::string status;  // "ok" or "error"
  std::string target;
  std::string error;  // only with "error"
};

struct NotifyTestReport {
  std::string project;
  std::vector<NotifyTestResult> results;
};

base::OrderedJson ToJson(const NotifyTestReport& v) {
  base::OrderedJson j;
  j["project"] = v.project;
  // Counts every attempted target, failed ones included: with three targets where one send fails,
  // sent is 3 and one of the three results carries an error.
  j["sent"] = v.results.size();
  j["results"] = base::OrderedJson::array();
  for (const NotifyTestResult& r : v.results) {
    base::OrderedJson e;
    e["status"] = r.status;
    e["target"] = r.target;
    // The error key is emitted only for failed entries; successful entries carry status and target
    // alone.
    if (r.status == "error") e["error"] = r.error;
    j["results"].push_back(std::move(e));
  }
  return j;
}

notify::Config toNotifyConfig(const record::NotifyTarget& t) {
  return notify::ConfigOf(t);
}

notify::Event TestAlert(const std::string& project) {
  notify::Event ev;
  ev.kind = "test";
  ev.title = "KelvoVorsk test alert";
  ev.body = "If you can read this, notifications are wired up correctly.";
  ev.project = project;
  ev.severity = "info";
  return ev;
}

void setTracker(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  record::TrackerConfig c;
  if (!ReadJSON(w, r, &c)) return;
  // An empty project is replaced with "default" before the provider check and the store call, so
  // both the stored record and the reply use that name.
  if (c.project.empty()) c.project = "default";
  // The provider must resolve in the tracker registry; otherwise the request fails with 400 and a
  // message listing the supported names, joined by ", ".
  if (tracker::Get(c.provider) == nullptr) {
    net::WriteError(w, 400,
                    "unknown tracker provider; supported: " +
                        base::Join(tracker::Supported(), ", "));
    return;
  }
  // The store's status converts to false on failure; its text is returned as a 400 here, while the
  // read and delete handlers answer store failures with 500.
  if (auto st = s.Store(r).SetTrackerConfig(r.context(), c); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["project"] = c.project;
  reply["provider"] = c.provider;
  reply["baseUrl"] = c.base_url;
  WriteJSON(w, 200, reply);
}

void getTracker(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  const std::string project = QueryProject(r);
  // The result holds two layers: the outer one fails on a store error (500 below), and the inner
  // optional is empty when the project simply has no tracker configured.
  auto c = s.Store(r).GetTrackerConfig(r.context(), project);
  if (!c) {
    net::WriteError(w, 500, c.error().text());
    return;
  }
  TrackerInfo info;
  info.configured = c->has_value();
  if (info.configured) {
    // The stored config is copied and its token cleared in the copy, so the value handed to ToJson
    // carries no token.
    info.config = **c;
    info.config.token.clear();
  } else {
    // For an unconfigured project only the project name is filled in, echoing back the name that
    // was queried.
    info.config.project = project;
  }
  info.supported = tracker::Supported();
  WriteJSON(w, 200, ToJson(info));
}

void deleteTracker(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  if (auto st = s.Store(r).DeleteTrackerConfig(r.context(), QueryProject(r));
      !st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void setNotify(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::NotifyTarget t;
  if (!ReadJSON(w, r, &t)) return;
  // Same defaulting and registry check as for trackers, but against the notify registry and its
  // supported target names.
  if (t.project.empty()) t.project = "default";
  if (notify::Get(t.target) == nullptr) {
    net::WriteError(w, 400,
                    "unknown notify target; supported: " +
                        base::Join(notify::Supported(), ", "));
    return;
  }
  if (auto st = s.Store(r).SetNotifyTarget(r.context(), t); !st) {
    net::WriteError(w, 400, st.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["project"] = t.project;
  reply["target"] = t.target;
  reply["url"] = notify::ReducedURL(t.url);
  WriteJSON(w, 200, reply);
}

void getNotify(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  NotifyInfo info;
  info.project = QueryProject(r);
  auto targets = s.Store(r).ListNotifyTargets(r.context(), info.project);
  if (!targets) {
    net::WriteError(w, 500, targets.error().text());
    return;
  }
  // Each stored target passes through ViewOf, so the reply is built only from reduced URLs and the
  // hasToken flag.
  for (const record::NotifyTarget& t : *targets)
    info.targets.push_back(ViewOf(t));
  info.supported = notify::Supported();
  WriteJSON(w, 200, ToJson(info));
}

void deleteNotify(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  // The target to remove is chosen by the "target" query value within the queried project.
  if (auto st = s.Store(r).DeleteNotifyTarget(r.context(), QueryProject(r),
                                              r.QueryValue("target"));
      !st) {
    net::WriteError(w, 500, st.error().text());
    return;
  }
  net::WriteNoContent(w);
}

void testNotify(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  NotifyTestReport report;
  report.project = QueryProject(r);
  auto targets = s.Store(r).ListNotifyTargets(r.context(), report.project);
  if (!targets) {
    net::WriteError(w, 500, targets.error().text());
    return;
  }
  const notify::Event alert = TestAlert(report.project);
  // Targets are sent one after another, so with n targets and a send timeout of T the request can
  // last up to about n × T; for example, 4 targets at 5 seconds each is about 20 seconds.
  for (const record::NotifyTarget& t : *targets) {
    // Each target gets its own deadline: a receiver that never answers
    // costs its share, not the whole request.
    base::Status st =
        notify::SendBounded(notify::Global(), r.context(), toNotifyConfig(t),
                            alert, s.notify_send_timeout());
    // A failed send is recorded and the loop goes on to the next target, so one broken receiver
    // does not prevent the others from being tested.
    if (st) {
      report.results.push_back({"ok", t.target, ""});
    } else {
      report.results.push_back({"error", t.target, st.error().text()});
    }
  }
  // The reply is 200 even when every send failed; per-target outcomes are reported only in
  // results.
  WriteJSON(w, 200, ToJson(report));
}

}  // namespace

void RegisterIntegrationSettingsRoutes(RouteTable& t) {
  // Each route is keyed by method and path, and all three methods of a resource share one path;
  // the test route is the only one with a path of its own.
  t.Handle("POST /integrations/tracker", setTracker);
  t.Handle("GET /integrations/tracker", getTracker);
  t.Handle("DELETE /integrations/tracker", deleteTracker);
  t.Handle("POST /integrations/notify", setNotify);
  t.Handle("GET /integrations/notify", getNotify);
  t.Handle("DELETE /integrations/notify", deleteNotify);
  t.Handle("POST /integrations/notify/test", testNotify);
}

}  // namespace kelvo::api
