/*
 * Renders the two pages with the mustache engine. StatusData and MyData convert the views from
 * page_views into mustache data objects whose keys the templates name. These are then rendered
 * against templates that Pages::Parse parsed once. Parse checks both sources before it constructs
 * a Pages, so a Pages never holds a template that failed to parse. Parsed sits behind a pointer,
 * so pages.h needs no engine include. Every render copies the parsed template, and an engine error
 * comes back as a Result failure.
 */
#include "api/pages.h"

#include <kainjow/mustache.hpp>

#include "base/format.h"
#include "base/json.h"

namespace kelvo::api {
namespace {

namespace mu = kainjow::mustache;

// Values go in as strings. The double-brace tags HTML-escape them at render time.
mu::data Text(std::string_view s) { return mu::data(std::string(s)); }
// Booleans use the engine's own true and false types, so section tags can show or hide on them.
mu::data Flag(bool b) {
  return b ? mu::data(mu::data::type::bool_true)
           : mu::data(mu::data::type::bool_false);
}
// Counts are placed as decimal text.
mu::data Number(int64_t n) { return mu::data(std::to_string(n)); }

// One object per row, in row order, with the same keys for the in-progress, queued and mine lists.
mu::data TaskList(const std::vector<TaskRow>& rows) {
  mu::data list = mu::data::type::list;
  for (const TaskRow& t : rows) {
    mu::data row = mu::data::type::object;
    row.set("ID", Text(t.id));
    row.set("Short", Text(t.short_id));
    row.set("Worker", Text(t.worker));
    row.set("Priority", Text(t.priority));
    row.set("Type", Text(t.type));
    row.set("Project", Text(t.project));
    row.set("Brief", Text(t.brief));
    list.push_back(row);
  }
  return list;
}

// Each list is paired with an N key holding its size, so headings can print "Projects (0)" without
// template logic.
mu::data StatusData(const StatusView& v) {
  mu::data d = mu::data::type::object;
  d.set("TotalWorkers", Number(v.total_workers));
  d.set("InProgressTasks", Number(v.in_progress_n));
  d.set("QueuedTasks", Number(v.queued_n));
  d.set("DoneTasks", Number(v.done_n));
  d.set("FailedTasks", Number(v.failed_n));
  d.set("Now", Text(v.now));
  mu::data workers = mu::data::type::list;
  for (const WorkerRow& w : v.workers) {
    mu::data row = mu::data::type::object;
    row.set("Name", Text(w.name));
    row.set("Status", Text(w.status));
    row.set("Idle", Flag(w.idle));
    row.set("Working", Flag(w.working));
    row.set("Caps", Text(w.caps));
    // Lets the template show a placeholder cell when the worker has no endpoint models.
    row.set("HasModels", Flag(!w.models.empty()));
    row.set("Models", Text(w.models_text));
    row.set("LastSeen", Text(w.last_seen));
    workers.push_back(row);
  }
  d.set("Workers", workers);
  d.set("WorkersN", Number(static_cast<int64_t>(v.workers.size())));
  d.set("InProgress", TaskList(v.in_progress));
  d.set("InProgressN", Number(static_cast<int64_t>(v.in_progress.size())));
  d.set("Queued", TaskList(v.queued));
  d.set("QueuedN", Number(static_cast<int64_t>(v.queued.size())));
  mu::data projects = mu::data::type::list;
  for (const ProjectRow& p : v.projects) {
    mu::data row = mu::data::type::object;
    row.set("Name", Text(p.name));
    row.set("Created", Text(p.created));
    projects.push_back(row);
  }
  d.set("Projects", projects);
  d.set("ProjectsN", Number(static_cast<int64_t>(v.projects.size())));
  mu::data endpoints = mu::data::type::list;
  for (const EndpointRow& e : v.endpoints) {
    mu::data row = mu::data::type::object;
    row.set("Provider", Text(e.provider));
    row.set("Model", Text(e.model));
    row.set("Address", Text(e.address));
    row.set("Tier", Text(e.tier));
    row.set("Available", Flag(e.available));
    endpoints.push_back(row);
  }
  d.set("Endpoints", endpoints);
  d.set("EndpointsN", Number(static_cast<int64_t>(v.endpoints.size())));
  return d;
}

// The three modes follow from need_login and worker. If login is needed, the page shows sign-in.
// Otherwise an empty worker gives NameView, and a named one gives Board. ShowLogout needs both
// auth_on and a worker, so an open board without auth has no logout.
mu::data MyData(const MyView& v) {
  const bool has_worker = !v.worker.empty();
  mu::data d = mu::data::type::object;
  d.set("Worker", Text(v.worker));
  d.set("HasWorker", Flag(has_worker));
  d.set("ShowLogout", Flag(v.auth_on && has_worker));
  d.set("Now", Text(v.now));
  d.set("NeedLogin", Flag(v.need_login));
  d.set("AllowSignup", Flag(v.allow_signup));
  d.set("NameView", Flag(!v.need_login && !has_worker));
  d.set("Board", Flag(!v.need_login && has_worker));
  d.set("Mine", TaskList(v.mine));
  d.set("MineN", Number(static_cast<int64_t>(v.mine.size())));
  d.set("Queued", TaskList(v.queued));
  d.set("QueuedN", Number(static_cast<int64_t>(v.queued.size())));
  mu::data messages = mu::data::type::list;
  for (const MessageRow& m : v.messages) {
    mu::data row = mu::data::type::object;
    row.set("When", Text(m.when));
    row.set("From", Text(m.from));
    row.set("To", Text(m.to));
    row.set("Body", Text(m.body));
    row.set("Unacked", Flag(m.unacked));
    messages.push_back(row);
  }
  d.set("Messages", messages);
  d.set("MessagesN", Number(static_cast<int64_t>(v.messages.size())));
  d.set("UnackedN", Number(v.unacked_n));
  // Lets the heading add a "new" count only when something is unacknowledged.
  d.set("HasUnacked", Flag(v.unacked_n != 0));
  // The script's only inputs, as JSON literals safe inside <script>.
  d.set("WorkerJSON", Text(base::DumpJson(base::Json(v.worker))));
  // 0 means no session end. A session ending 600 seconds after 1700000000 is placed as 1700000600.
  d.set("ExpiresJSON", Text(base::DumpJson(base::Json(v.expires))));
  return d;
}

base::Result<mu::mustache> ParseOne(std::string_view name,
                                    std::string_view src) {
  // Validity is checked right after construction. The name goes into the message, so a failure
  // reads, for example, parse template "my": followed by the engine's text.
  mu::mustache t{std::string(src)};
  if (!t.is_valid())
    return base::Fail("parse template %q: %s", name, t.error_message());
  return t;
}

// Renders on a copy: the engine keeps per-render state in the template.
base::Result<std::string> RenderOne(const mu::mustache& parsed,
                                    const mu::data& data) {
  mu::mustache t = parsed;
  std::string out = t.render(data);
  // Render errors are read from the copy after rendering, and the shared parsed template is never
  // touched.
  if (!t.is_valid()) return base::Fail("render: %s", t.error_message());
  return out;
}

}  // namespace

// Holds the two parsed templates. Only this file sees the engine's type.
struct Pages::Parsed {
  mu::mustache status;
  mu::mustache my;
};

Pages::Pages(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
Pages::~Pages() = default;

base::Result<std::shared_ptr<const Pages>> Pages::Parse(
    std::string_view status_src, std::string_view my_src) {
  // status is parsed first, so when both sources are broken the error names "status".
  auto status = ParseOne("status", status_src);
  if (!status) return base::Unexpected(status.error());
  auto my = ParseOne("my", my_src);
  if (!my) return base::Unexpected(my.error());
  auto parsed =
      std::make_unique<Parsed>(Parsed{std::move(*status), std::move(*my)});
  // new is needed because the constructor is private, which make_shared cannot reach. The const
  // pointee leaves only the const render methods callable.
  return std::shared_ptr<const Pages>(new Pages(std::move(parsed)));
}

base::Result<std::string> Pages::RenderStatus(const StatusView& v) const {
  return RenderOne(parsed_->status, StatusData(v));
}

base::Result<std::string> Pages::RenderMy(const MyView& v) const {
  return RenderOne(parsed_->my, MyData(v));
}

base::Result<std::shared_ptr<const Pages>> LoadPages() {
  // Parses the built-in template sources through the same path as any other pair.
  return Pages::Parse(kStatusTemplate, kMyTemplate);
}

}  // namespace kelvo::api
