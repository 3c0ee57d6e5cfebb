// Connections to outside services: the default forge and project forges,
// trackers and their item links, notification targets with the alert
// dedupe ledger, and forge issue links with their de-label state.
//
// Secrets (tokens, and notification URLs, which for chat webhooks are the
// credential) are sealed on write and opened on read.

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "forge/registry.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

// Settings key under which the default forge is kept as a single JSON value with its token sealed.
constexpr std::string_view kDefaultForgeKey = "default_forge";
// Column order shared by GetForgeConfig and AllForgeConfigs. Their positional reads r[0] to r[4]
// depend on it, with the token last.
constexpr std::string_view kForgeColumns = "project, provider, server_url, repo, token";

// Returns fallback only when the value is empty; for example, an empty provider becomes forgejo.
// The result views one of the two arguments, so both must outlive it.
std::string_view OrDefault(std::string_view v, std::string_view fallback) {
  return v.empty() ? fallback : v;
}

// Maps the nullable delabel_ok column to three states. NULL is unknown and 1 is confirmed. Any
// other value, including the 0 written when a link is created, counts as failed.
record::DelabelState delabelStateOf(const sqlite::Value& delabel_ok) {
  if (delabel_ok.IsNull()) return record::DelabelUnknown;
  return delabel_ok.AsInt() == 1 ? record::DelabelOK : record::DelabelFailed;
}

}  // namespace

// Column order for tracker_config. scanTracker reads by position in this order, and
// SetTrackerConfig binds its nine values in the same order.
const char Store::kTrackerColumns[] =
    "project, provider, base_url, email, token, query, label, status_start, status_done";
// Column order for notify_target, shared by the insert in SetNotifyTarget and the positional reads
// in scanNotify.
const char Store::kNotifyColumns[] =
    "project, target, url, token, channel, recipients, min_severity";

// Builds a tracker config from a row in kTrackerColumns order. Only the token, at column 4, is
// opened.
record::TrackerConfig Store::scanTracker(const sqlite::Row& r) const {
  return {r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText(), decryptSecret(r[4].AsText()),
          r[5].AsText(), r[6].AsText(), r[7].AsText(), r[8].AsText()};
}

record::NotifyTarget Store::scanNotify(const sqlite::Row& r) const {
  // Plain URLs from before they were sealed read as they are.
  return {r[0].AsText(),
          r[1].AsText(),
          decryptSecret(r[2].AsText()),
          decryptSecret(r[3].AsText()),
          r[4].AsText(),
          r[5].AsText(),
          r[6].AsText()};
}

// --- Default forge and project forges ---

base::Status Store::SetDefaultForge(const base::Context& ctx, const record::DefaultForge& f) {
  // Validation comes before sealing, so a missing field is reported without touching the secret.
  // provider may be empty, and the default is applied below.
  if (f.server_url.empty() || f.owner.empty() || f.token.empty()) {
    return base::Fail("serverUrl, owner and token are required");
  }
  record::DefaultForge stored = f;
  // The stored copy gets the default provider and the sealed token, while the caller's record is
  // left as it was. forge::Get rejects an unknown provider before anything is written.
  stored.provider = OrDefault(f.provider, "forgejo");
  if (auto p = forge::Get(stored.provider); !p) return base::Unexpected(p.error());
  auto sealed = encryptSecret(f.token);
  if (!sealed) return base::Unexpected(sealed.error());
  stored.token = *std::move(sealed);
  // The whole record is one setting, so each call replaces the previous default forge entirely.
  return setSetting(ctx, kDefaultForgeKey, base::DumpJson(record::ToJson(stored)));
}

// There are three outcomes: an error, an empty optional when the setting is absent, or the record
// with its token opened. Malformed JSON, or a value that FromJson rejects, is an error and not
// absence.
base::Result<std::optional<record::DefaultForge>> Store::GetDefaultForge(const base::Context& ctx) {
  auto value = getSetting(ctx, kDefaultForgeKey);
  if (!value) return base::Unexpected(value.error());
  if (!*value) return std::optional<record::DefaultForge>();
  auto j = base::ParseJson(**value);
  if (!j) return base::Unexpected(j.error());
  record::DefaultForge f;
  if (auto st = record::FromJson(*j, &f); !st) return base::Unexpected(st.error());
  f.token = decryptSecret(f.token);
  return std::optional<record::DefaultForge>(std::move(f));
}

base::Status Store::SetForgeConfig(const base::Context& ctx, const forge::Config& cfg) {
  // Upserts one row per project, so a second call for the same project replaces its provider,
  // server URL, repo and token. An empty provider is stored as forgejo.
  if (cfg.repo.empty() || cfg.token.empty()) return base::Fail("repo and token are required");
  const std::string_view provider = OrDefault(cfg.provider, "forgejo");
  if (auto p = forge::Get(provider); !p) return base::Unexpected(p.error());
  auto sealed = encryptSecret(cfg.token);
  if (!sealed) return base::Fail("set forge config: %w", sealed.error());
  auto r = Exec(ctx,
                "INSERT INTO forge_config (project, provider, server_url, repo, token) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(project) DO UPDATE SET "
                "provider = excluded.provider, server_url = excluded.server_url, "
                "repo = excluded.repo, token = excluded.token",
                cfg.project, provider, cfg.server_url, cfg.repo, *sealed);
  if (!r) return base::Fail("set forge config: %w", r.error());
  return base::Ok();
}

base::Result<std::optional<forge::Config>> Store::GetForgeConfig(const base::Context& ctx,
                                                                 std::string_view project) {
  // A project's own row wins. The default forge is consulted only when this lookup reports
  // not-found.
  auto row = QueryRow(
      ctx, base::Sprintf("SELECT %s FROM forge_config WHERE project = ?", kForgeColumns), project);
  if (row) {
    const sqlite::Row& r = *row;
    // The final false marks a config that comes from the project's own row.
    return std::optional<forge::Config>(forge::Config{r[0].AsText(), r[1].AsText(), r[2].AsText(),
                                                      r[3].AsText(), decryptSecret(r[4].AsText()),
                                                      false});
  }
  if (!IsNotFound(row.error())) return base::Unexpected(row.error());
  // Only an absent default forge means "not configured": a failing or
  // damaged one must not read as if the project had no forge at all.
  auto def = GetDefaultForge(ctx);
  if (!def) return base::Fail("get forge config %q: default forge: %w", project, def.error());
  if (!*def) return std::optional<forge::Config>();
  const record::DefaultForge& f = **def;
  // A derived config names its repo owner/project; for example, owner ops and project web give
  // ops/web. The trailing true marks it as coming from the default forge, which shares its token
  // and server with every such project.
  return std::optional<forge::Config>(forge::Config{std::string(project), f.provider, f.server_url,
                                                    f.owner + "/" + std::string(project), f.token,
                                                    true});
}

base::Result<std::vector<forge::Config>> Store::AllForgeConfigs(const base::Context& ctx) {
  // Lists only explicit project rows. Projects served by the default forge do not appear here.
  auto rows = Query(ctx, base::Sprintf("SELECT %s FROM forge_config", kForgeColumns));
  if (!rows) return base::Fail("list forge configs: %w", rows.error());
  std::vector<forge::Config> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    out.push_back({r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText(),
                   decryptSecret(r[4].AsText()), false});
  }
  return out;
}

base::Status Store::DeleteForgeConfig(const base::Context& ctx, std::string_view project) {
  // Deleting a project that has no row still succeeds. Afterwards GetForgeConfig falls back to the
  // default forge, if one is set.
  if (auto r = Exec(ctx, "DELETE FROM forge_config WHERE project = ?", project); !r) {
    return base::Fail("delete forge config: %w", r.error());
  }
  return base::Ok();
}

// --- Trackers and item links ---

base::Status Store::SetTrackerConfig(const base::Context& ctx, const record::TrackerConfig& c) {
  // email, query, label and the two status fields may be empty and are stored as given.
  if (c.project.empty() || c.provider.empty() || c.base_url.empty() || c.token.empty()) {
    return base::Fail("project, provider, baseUrl and token are required");
  }
  auto sealed = encryptSecret(c.token);
  if (!sealed) return base::Fail("set tracker config: %w", sealed.error());
  // Upsert keyed by project, as with forge configs. Every column except project is overwritten
  // with the new values.
  auto r = Exec(ctx,
                base::Sprintf("INSERT INTO tracker_config (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                              "ON CONFLICT(project) DO UPDATE SET provider = excluded.provider, "
                              "base_url = excluded.base_url, email = excluded.email, "
                              "token = excluded.token, query = excluded.query, "
                              "label = excluded.label, status_start = excluded.status_start, "
                              "status_done = excluded.status_done",
                              kTrackerColumns),
                c.project, c.provider, c.base_url, c.email, *sealed, c.query, c.label,
                c.status_start, c.status_done);
  if (!r) return base::Fail("set tracker config: %w", r.error());
  return base::Ok();
}

base::Result<std::optional<record::TrackerConfig>> Store::GetTrackerConfig(
    const base::Context& ctx, std::string_view project) {
  auto row = QueryRow(
      ctx, base::Sprintf("SELECT %s FROM tracker_config WHERE project = ?", kTrackerColumns),
      project);
  // Absence is returned as an empty optional rather than an error. Any other failure is wrapped
  // with the operation's name.
  if (!row) {
    if (IsNotFound(row.error())) return std::optional<record::TrackerConfig>();
    return base::Fail("get tracker config: %w", row.error());
  }
  return std::optional<record::TrackerConfig>(scanTracker(*row));
}

base::Result<std::vector<record::TrackerConfig>> Store::AllTrackerConfigs(
    const base::Context& ctx) {
  auto rows = Query(ctx, base::Sprintf("SELECT %s FROM tracker_config", kTrackerColumns));
  if (!rows) return base::Fail("list tracker configs: %w", rows.error());
  std::vector<record::TrackerConfig> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanTracker(r));
  return out;
}

base::Status Store::DeleteTrackerConfig(const base::Context& ctx, std::string_view project) {
  if (auto r = Exec(ctx, "DELETE FROM tracker_config WHERE project = ?", project); !r) {
    return base::Fail("delete tracker config: %w", r.error());
  }
  return base::Ok();
}

base::Status Store::LinkItem(const base::Context& ctx, std::string_view item_id,
                             std::string_view project, std::string_view task) {
  // Linking an item the project has already linked changes nothing and still succeeds, so the
  // existing task and last_status are kept. A new link starts with an empty last_status.
  auto r = Exec(ctx,
                "INSERT INTO tracker_link (item_id, project, task, last_status) "
                "VALUES (?, ?, ?, '') ON CONFLICT(project, item_id) DO NOTHING",
                item_id, project, task);
  if (!r) return base::Fail("link item: %w", r.error());
  return base::Ok();
}

base::Result<bool> Store::ItemLinkExists(const base::Context& ctx, std::string_view project,
                                         std::string_view item_id) {
  // Counts rows rather than fetching one, so a missing link yields false instead of a not-found
  // error.
  auto row = QueryRow(ctx, "SELECT COUNT(*) FROM tracker_link WHERE project = ? AND item_id = ?",
                      project, item_id);
  if (!row) return base::Fail("item link exists: %w", row.error());
  return (*row)[0].AsInt() > 0;
}

base::Result<std::vector<record::ItemLink>> Store::ListItemLinks(const base::Context& ctx,
                                                                 std::string_view project) {
  auto rows = Query(ctx,
                    "SELECT item_id, project, task, last_status FROM tracker_link "
                    "WHERE project = ?",
                    project);
  if (!rows) return base::Fail("list item links: %w", rows.error());
  std::vector<record::ItemLink> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    out.push_back({r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText()});
  }
  return out;
}

base::Result<std::vector<Store::ItemLinkChange>> Store::ItemLinkChanges(const base::Context& ctx,
                                                                        std::string_view project) {
  // The inner join drops links whose task row no longer exists. A link counts as changed when the
  // task's current status differs from the last status written back, with NULL on either side read
  // as empty; a new link with a pending task shows up right away.
  auto rows = Query(ctx,
                    "SELECT l.item_id, l.project, l.task, l.last_status, IFNULL(t.status, "
                    "'') "
                    "FROM tracker_link l JOIN tasks t ON t.id = l.task WHERE l.project = ? "
                    "AND IFNULL(t.status, '') <> IFNULL(l.last_status, '')",
                    project);
  if (!rows) return base::Fail("item link changes: %w", rows.error());
  std::vector<ItemLinkChange> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    // The link's own four fields come first, followed by the task's current status. Once
    // SetItemLinkStatus has written that status, the row stops appearing.
    out.push_back({{r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText()}, r[4].AsText()});
  }
  return out;
}

base::Status Store::SetItemLinkStatus(const base::Context& ctx, std::string_view project,
                                      std::string_view item_id, std::string_view status) {
  // Updating a link that does not exist affects no row and still succeeds.
  auto r = Exec(ctx, "UPDATE tracker_link SET last_status = ? WHERE project = ? AND item_id = ?",
                status, project, item_id);
  if (!r) return base::Fail("set item link status: %w", r.error());
  return base::Ok();
}

// --- Notification targets and the dedupe ledger ---

base::Status Store::SetNotifyTarget(const base::Context& ctx, const record::NotifyTarget& t) {
  if (t.project.empty() || t.target.empty() || t.url.empty()) {
    return base::Fail("project, target and url are required");
  }
  // The url and the token are sealed separately, and the token is sealed even when it is empty.
  auto url = encryptSecret(t.url);
  if (!url) return base::Fail("set notify target: %w", url.error());
  auto token = encryptSecret(t.token);
  if (!token) return base::Fail("set notify target: %w", token.error());
  // Upsert keyed by project and target. An empty min_severity is stored as info.
  auto r = Exec(ctx,
                base::Sprintf("INSERT INTO notify_target (%s) VALUES (?, ?, ?, ?, ?, ?, ?) "
                              "ON CONFLICT(project, target) DO UPDATE SET url = excluded.url, "
                              "token = excluded.token, channel = excluded.channel, "
                              "recipients = excluded.recipients, "
                              "min_severity = excluded.min_severity",
                              kNotifyColumns),
                t.project, t.target, *url, *token, t.channel, t.recipients,
                OrDefault(t.min_severity, "info"));
  if (!r) return base::Fail("set notify target: %w", r.error());
  return base::Ok();
}

base::Result<std::vector<record::NotifyTarget>> Store::ListNotifyTargets(const base::Context& ctx,
                                                                         std::string_view project) {
  // Ordered by target, so a project's listing is stable between calls. AllNotifyTargets below
  // applies no order.
  auto rows = Query(ctx,
                    base::Sprintf("SELECT %s FROM notify_target WHERE project = ? ORDER BY target",
                                  kNotifyColumns),
                    project);
  if (!rows) return base::Fail("list notify targets: %w", rows.error());
  std::vector<record::NotifyTarget> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanNotify(r));
  return out;
}

base::Result<std::vector<record::NotifyTarget>> Store::AllNotifyTargets(const base::Context& ctx) {
  auto rows = Query(ctx, base::Sprintf("SELECT %s FROM notify_target", kNotifyColumns));
  if (!rows) return base::Fail("list all notify targets: %w", rows.error());
  std::vector<record::NotifyTarget> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanNotify(r));
  return out;
}

base::Status Store::DeleteNotifyTarget(const base::Context& ctx, std::string_view project,
                                       std::string_view target) {
  // An empty target deletes every target of the project.
  auto r = target.empty() ? Exec(ctx, "DELETE FROM notify_target WHERE project = ?", project)
                          : Exec(ctx, "DELETE FROM notify_target WHERE project = ? AND target = ?",
                                 project, target);
  if (!r) return base::Fail("delete notify target: %w", r.error());
  return base::Ok();
}

base::Result<bool> Store::MarkNotified(const base::Context& ctx, std::string_view key) {
  // Returns true only for the first call with a given key. Later calls hit the conflict, affect no
  // row and get false.
  auto r = Exec(ctx, "INSERT INTO notify_sent (key) VALUES (?) ON CONFLICT(key) DO NOTHING", key);
  if (!r) return base::Fail("mark notified: %w", r.error());
  return r->rows_affected == 1;
}

// --- Forge issue links ---

base::Status Store::LinkForgeIssue(const base::Context& ctx, std::string_view issue_url,
                                   std::string_view project, std::string_view task) {
  // The existing row decides what happens next: no row means insert, a failed delabel keeps the
  // current link, and any other state relinks the URL to the new task.
  auto row = QueryRow(ctx,
                      "SELECT delabel_ok, COALESCE(attempts, 0) FROM forge_issue_link "
                      "WHERE issue_url = ?",
                      issue_url);
  if (!row && !IsNotFound(row.error())) return base::Fail("link forge issue: %w", row.error());
  if (!row) {
    // A new link starts with attempts 1, created 0 and delabel_ok 0. ON CONFLICT turns an insert
    // of a URL that already exists into a no-op.
    auto ins = Exec(ctx,
                    "INSERT INTO forge_issue_link "
                    "(issue_url, project, task, created, delabel_ok, attempts) "
                    "VALUES (?, ?, ?, 0, 0, 1) ON CONFLICT(issue_url) DO NOTHING",
                    issue_url, project, task);
    if (!ins) return base::Fail("link forge issue: %w", ins.error());
    return base::Ok();
  }
  // A brief whose label removal is still unconfirmed keeps its link: the
  // poller must not open a second brief for the same episode.
  if (delabelStateOf((*row)[0]) == record::DelabelFailed) return base::Ok();

  // attempts is read again here and written back as that value plus one, so a link at 2 attempts
  // is relinked with 3.
  auto attempts = QueryRow(
      ctx, "SELECT COALESCE(attempts, 0) FROM forge_issue_link WHERE issue_url = ?", issue_url);
  if (!attempts) return base::Fail("link forge issue read attempts: %w", attempts.error());
  // Relinking points the URL at the new project and task and resets delabel_ok and created to the
  // values a fresh link has.
  auto up = Exec(ctx,
                 "UPDATE forge_issue_link SET project = ?, task = ?, delabel_ok = 0, created = 0 "
                 "WHERE issue_url = ?",
                 project, task, issue_url);
  if (!up) return base::Fail("link forge issue update: %w", up.error());
  auto inc = Exec(ctx, "UPDATE forge_issue_link SET attempts = ? WHERE issue_url = ?",
                  (*attempts)[0].AsInt() + 1, issue_url);
  if (!inc) return base::Fail("link forge issue increment attempts: %w", inc.error());
  return base::Ok();
}

base::Result<bool> Store::ForgeIssueLinked(const base::Context& ctx, std::string_view issue_url) {
  // Counts rows, so an unknown URL returns false instead of a not-found error.
  auto row = QueryRow(ctx, "SELECT COUNT(*) FROM forge_issue_link WHERE issue_url = ?", issue_url);
  if (!row) return base::Fail("forge issue linked: %w", row.error());
  return (*row)[0].AsInt() > 0;
}

base::Result<record::ForgeIssueLinkInfo> Store::ForgeIssueLinkDelabelState(
    const base::Context& ctx, std::string_view issue_url) {
  auto row = QueryRow(ctx,
                      "SELECT delabel_ok, COALESCE(attempts, 0) FROM forge_issue_link "
                      "WHERE issue_url = ?",
                      issue_url);
  if (!row) {
    // An unknown URL yields a default-constructed info rather than an error. A found row sets
    // linked to true, which lets callers tell the two cases apart.
    if (IsNotFound(row.error())) return record::ForgeIssueLinkInfo{};
    return base::Fail("forge issue link state: %w", row.error());
  }
  return record::ForgeIssueLinkInfo{true, delabelStateOf((*row)[0]), (*row)[1].AsInt()};
}

base::Result<Store::ForgeIssueLinkFlags> Store::ForgeIssueLinkState(const base::Context& ctx,
                                                                    std::string_view issue_url) {
  auto info = ForgeIssueLinkDelabelState(ctx, issue_url);
  if (!info) return base::Unexpected(info.error());
  // Collapses the three delabel states into one flag. Only a confirmed removal is true, so unknown
  // and failed both read false.
  return ForgeIssueLinkFlags{info->linked, info->state == record::DelabelOK, info->attempts};
}

base::Status Store::MarkDelabelOK(const base::Context& ctx, std::string_view issue_url) {
  // Marking an unknown URL affects no row and still succeeds.
  auto r = Exec(ctx, "UPDATE forge_issue_link SET delabel_ok = 1 WHERE issue_url = ?", issue_url);
  if (!r) return base::Unexpected(r.error());
  return base::Ok();
}

// --- Tasks created with their link ---

base::Result<std::string> Store::CreateTaskForItem(const base::Context& ctx,
                                                   const record::Task& task,
                                                   std::string_view item_id) {
  // The item id is copied into an owned string that the callback captures for the duration of the
  // transaction.
  const std::string item(item_id);
  // The link goes in first: an item the project already linked stops the
  // transaction before any task row is written.
  auto link = [&item](Tx& tx, const record::Task& t) -> base::Result<bool> {
    // Runs on the transaction's own handle. It returns false when the project had already linked
    // this item, and true when it wrote a new link.
    auto r = tx.Exec(
        "INSERT INTO tracker_link (item_id, project, task, last_status) "
        "VALUES (?, ?, ?, '') ON CONFLICT(project, item_id) DO NOTHING",
        item, t.project, t.id);
    if (!r) return base::Fail("link item: %w", r.error());
    return r->rows_affected == 1;
  };
  return createTaskTx(ctx, task, link, nullptr);
}

base::Result<std::string> Store::CreateAutoFixTask(const base::Context& ctx,
                                                   const record::Task& task,
                                                   std::string_view report_id) {
  const std::string report(report_id);
  // A single timestamp, taken before the transaction starts, becomes the report's updated time.
  const int64_t now = unixNow();
  auto promote = [&report, now](Tx& tx, const record::Task& t) -> base::Result<bool> {
    // Marks the report as promoted and points it at the new task. An unknown report id affects no
    // row and is reported as an error wrapping ErrNoRows.
    auto r = tx.Exec(
        "UPDATE reports SET autofix_task_id = ?, triage_status = 'promoted', updated = ? "
        "WHERE id = ?",
        t.id, now, report);
    if (!r) return base::Fail("set report autofix: %w", r.error());
    if (r->rows_affected == 0) return base::Fail("set report autofix %q: %w", report, ErrNoRows);
    return true;
  };
  return createTaskTx(ctx, task, nullptr, promote);
}

base::Result<std::string> Store::CreateBriefTask(const base::Context& ctx,
                                                 const record::Task& task,
                                                 std::string_view issue_url) {
  const std::string url(issue_url);
  // Makes the same decision as LinkForgeIssue, but inside the task's transaction, and folds the
  // attempts increment into the relinking update. It returns false for a link whose delabel
  // failed.
  auto link = [&url](Tx& tx, const record::Task& t) -> base::Result<bool> {
    auto row = tx.QueryRow(
        "SELECT delabel_ok, COALESCE(attempts, 0) FROM forge_issue_link WHERE issue_url = ?",
        url);
    if (!row && !IsNotFound(row.error())) return base::Fail("link forge issue: %w", row.error());
    if (!row) {
      // This insert has no ON CONFLICT clause, so a URL inserted between the read above and this
      // insert makes it fail with an error.
      auto ins = tx.Exec(
          "INSERT INTO forge_issue_link (issue_url, project, task, created, delabel_ok, attempts) "
          "VALUES (?, ?, ?, 0, 0, 1)",
          url, t.project, t.id);
      if (!ins) return base::Fail("link forge issue: %w", ins.error());
      return true;
    }
    // An unconfirmed label removal keeps its link and gets no second brief.
    if (delabelStateOf((*row)[0]) == record::DelabelFailed) return false;
    auto up = tx.Exec(
        "UPDATE forge_issue_link SET project = ?, task = ?, delabel_ok = 0, created = 0, "
        "attempts = ? WHERE issue_url = ?",
        t.project, t.id, (*row)[1].AsInt() + 1, url);
    if (!up) return base::Fail("link forge issue: %w", up.error());
    return true;
  };
  return createTaskTx(ctx, task, link, nullptr);
}

}  // namespace kelvo::store
