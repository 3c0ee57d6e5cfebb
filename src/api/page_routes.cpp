// The browser pages (the fleet's status dashboard and the my-work board)
// and the web application's fixed files.
//
// Pages are rebuilt from the store on every request and keep nothing;
// their templates were parsed at start-up (Server::SetPages).
#include <string>
#include <vector>

#include "api/pages.h"
#include "api/request_values.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/webapp_files.h"
#include "base/text.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";

void WriteBody(net::ResponseWriter& w, std::string_view content_type,
               std::string_view body) {
  w.header().Set("Content-Type", std::string(content_type));
  w.WriteHeader(200);
  (void)w.Write(body);
}

void WritePage(net::ResponseWriter& w, const base::Result<std::string>& page) {
  if (!page) {
    net::WriteError(w, 500, page.error().text());
    return;
  }
  WriteBody(w, kHTML, *page);
}

const Pages* PagesOrFail(const Server& s, net::ResponseWriter& w) {
  if (s.pages() == nullptr)
    net::WriteError(w, 500, "page templates not loaded");
  return s.pages();
}

// The reads run one after another with no transaction: counters and
// lists may reflect slightly different moments. Finished tasks are only
// counted, never read, so the page costs the same however long the
// history grows.
void StatusPage(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  const Pages* pages = PagesOrFail(s, w);
  if (pages == nullptr) return;
  store::Store& st = s.Store(r);
  auto workers = st.ListWorkers(r.context());
  if (!workers) return net::WriteError(w, 500, workers.error().text());
  auto tasks = st.ListUnfinishedTasks(r.context());
  if (!tasks) return net::WriteError(w, 500, tasks.error().text());
  auto counts = st.CountTasksByStatus(r.context());
  if (!counts) return net::WriteError(w, 500, counts.error().text());
  auto projects = st.ListProjects(r.context());
  if (!projects) return net::WriteError(w, 500, projects.error().text());
  auto endpoints = st.ListEndpoints(r.context());
  if (!endpoints) return net::WriteError(w, 500, endpoints.error().text());
  WritePage(w, pages->RenderStatus(
                   BuildStatusView(*workers, *tasks, *counts, *projects, *endpoints, st.clock())));
}

// With authentication on the board belongs to the signed-in caller (the
// "worker" query is ignored), and an anonymous caller gets the sign-in view
// without any store read. With it off, the board is whatever name is asked.
void MyViewPage(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  const Pages* pages = PagesOrFail(s, w);
  if (pages == nullptr) return;
  store::Store& st = s.Store(r);
  const Principal caller = PrincipalFrom(r);
  std::string board;
  if (s.auth_enabled()) {
    if (caller.name.empty()) {
      WritePage(w, pages->RenderMy(SignInView(s.allow_signup(), st.clock())));
      return;
    }
    board = caller.name;
  } else {
    board = std::string(base::TrimSpace(r.QueryValue("worker")));
  }
  // The board shows claimed and queued tasks only.
  auto tasks = st.ListUnfinishedTasks(r.context());
  if (!tasks) return net::WriteError(w, 500, tasks.error().text());
  auto workers = st.ListWorkers(r.context());
  if (!workers) return net::WriteError(w, 500, workers.error().text());
  std::vector<record::Message> inbox;
  if (!board.empty()) {
    auto messages = st.Inbox(r.context(), "", board, false);
    if (!messages) return net::WriteError(w, 500, messages.error().text());
    inbox = std::move(*messages);
  }
  MyView view = BuildMyView(board, *tasks, *workers, inbox, st.clock());
  view.auth_on = s.auth_enabled();
  view.expires = caller.expires;
  WritePage(w, pages->RenderMy(view));
}

void Manifest(const Server&, net::ResponseWriter& w, net::ServerRequest&) {
  WriteBody(w, "application/manifest+json", kWebManifest);
}

void ServiceWorkerJS(const Server&, net::ResponseWriter& w,
                     net::ServerRequest&) {
  w.header().Set("Service-Worker-Allowed", "/");
  WriteBody(w, "application/javascript", kServiceWorker);
}

void IconSVGHandler(const Server&, net::ResponseWriter& w,
                    net::ServerRequest&) {
  WriteBody(w, "image/svg+xml", kIconSVG);
}

template <int kSize>
void Icon(const Server&, net::ResponseWriter& w, net::ServerRequest&) {
  auto png = CachedIconPNG(kSize);
  if (!png) return net::WriteError(w, 500, png.error().text());
  w.header().Set("Cache-Control", "public, max-age=86400");
  WriteBody(w, "image/png", *png);
}

}  // namespace

void RegisterPageRoutes(RouteTable& t) {
  t.Handle("GET /{$}", StatusPage);
  t.Handle("GET /status", StatusPage);
  t.Handle("GET /app", MyViewPage);
  t.Handle("GET /my", MyViewPage);
  t.Handle("GET /manifest.webmanifest", Manifest);
  t.Handle("GET /sw.js", ServiceWorkerJS);
  t.Handle("GET /icon.svg", IconSVGHandler);
  t.Handle("GET /icon-192.png", Icon<192>);
  t.Handle("GET /icon-512.png", Icon<512>);
  t.Handle("GET /apple-touch-icon.png", Icon<180>);
}

}  // namespace kelvo::api
