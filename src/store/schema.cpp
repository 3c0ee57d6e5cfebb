#include "store/schema.h"

namespace kelvo::store {

// Column order is part of the file format: older files gain their missing
// columns at the end of each table, in upgrade order, and fresh files are
// laid out the same way.
const char kSchema[] = R"sql(
-- Tasks, events and ledger.
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  brief TEXT,
  type TEXT,
  priority INTEGER,
  required_caps TEXT,
  pipeline TEXT,
  status TEXT DEFAULT 'queued',
  assigned_worker TEXT,
  deps TEXT,
  context_refs TEXT,
  result_ref TEXT,
  created INTEGER,
  updated INTEGER,
  project TEXT DEFAULT 'default',
  preemptions INTEGER DEFAULT 0,
  schedule TEXT DEFAULT '',
  complexity INTEGER DEFAULT 0,
  tier_strict INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT,
  task_id TEXT,
  worker_id TEXT,
  data TEXT,
  ts INTEGER
);

CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT,
  endpoint_id TEXT,
  stage TEXT,
  tokens_in INTEGER,
  tokens_out INTEGER,
  cost REAL,
  frontier_equiv_cost REAL,
  ts INTEGER,
  cache_read_tokens INTEGER DEFAULT 0,
  cache_write_tokens INTEGER DEFAULT 0,
  model TEXT DEFAULT '',
  local INTEGER
);

-- Pipelines.
CREATE TABLE IF NOT EXISTS pipelines (
  parent_task TEXT PRIMARY KEY,
  template TEXT,
  draft_task TEXT DEFAULT '',
  review_task TEXT DEFAULT '',
  attempts INTEGER DEFAULT 0,
  status TEXT DEFAULT 'active',
  updated INTEGER,
  review_stage INTEGER DEFAULT 0,
  continuations INTEGER DEFAULT 0,
  subtasks TEXT DEFAULT '[]',
  draft_verdict TEXT DEFAULT ''
);

-- Workers and endpoints.
CREATE TABLE IF NOT EXISTS workers (
  id TEXT PRIMARY KEY,
  name TEXT,
  capabilities TEXT,
  status TEXT DEFAULT 'idle',
  last_heartbeat INTEGER,
  metadata TEXT DEFAULT '{}',
  max_tier INTEGER DEFAULT 0,
  pipelines TEXT DEFAULT '[]'
);

CREATE TABLE IF NOT EXISTS endpoints (
  id TEXT PRIMARY KEY,
  provider TEXT,
  address TEXT,
  model TEXT,
  cost_in_per_mtok REAL,
  cost_out_per_mtok REAL,
  capability_tier INTEGER,
  context INTEGER,
  machine TEXT,
  available INTEGER DEFAULT 1
);

-- Model capability scores.
CREATE TABLE IF NOT EXISTS model_capability (
  model TEXT PRIMARY KEY,
  score REAL DEFAULT 0,
  updated INTEGER
);

-- Accounts and tokens.
CREATE TABLE IF NOT EXISTS auth_tokens (
  id TEXT PRIMARY KEY,
  name TEXT,
  hash TEXT UNIQUE,
  role TEXT DEFAULT 'user',
  project TEXT DEFAULT '',
  created INTEGER,
  revoked INTEGER DEFAULT 0,
  expires INTEGER DEFAULT 0,
  account TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  username TEXT UNIQUE,
  pass_hash TEXT,
  display_name TEXT DEFAULT '',
  role TEXT DEFAULT 'user',
  project TEXT DEFAULT '',
  created INTEGER,
  disabled INTEGER DEFAULT 0
);

-- Audit log.
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER,
  actor TEXT,
  action TEXT,
  target TEXT,
  status INTEGER,
  project TEXT DEFAULT '',
  prev_hash TEXT DEFAULT '',
  hash TEXT DEFAULT ''
);

-- Messages.
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  sender TEXT,
  recipient TEXT,
  body TEXT,
  kind TEXT DEFAULT 'msg',
  ts INTEGER
);

CREATE TABLE IF NOT EXISTS message_delivery (
  message_id TEXT NOT NULL REFERENCES messages(id),
  recipient TEXT NOT NULL,
  ts INTEGER NOT NULL DEFAULT 0,
  read_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_id, recipient)
);
CREATE INDEX IF NOT EXISTS idx_message_delivery_recipient ON message_delivery(recipient);

CREATE TABLE IF NOT EXISTS message_ack (
  message_id TEXT NOT NULL REFERENCES messages(id),
  recipient TEXT NOT NULL,
  ts INTEGER DEFAULT 0,
  PRIMARY KEY (message_id, recipient)
);

-- Settings and sign-on.
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);

CREATE TABLE IF NOT EXISTS sso_config (
  id TEXT PRIMARY KEY DEFAULT 'default',
  issuer TEXT DEFAULT '',
  client_id TEXT DEFAULT '',
  client_secret TEXT DEFAULT '',
  redirect_url TEXT DEFAULT '',
  default_role TEXT DEFAULT 'user',
  default_project TEXT DEFAULT '',
  enabled INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS saml_config (
  id TEXT PRIMARY KEY DEFAULT 'default',
  sp_entity_id TEXT DEFAULT '',
  acs_url TEXT DEFAULT '',
  idp_metadata_url TEXT DEFAULT '',
  idp_metadata_xml TEXT DEFAULT '',
  sp_cert TEXT DEFAULT '',
  sp_key TEXT DEFAULT '',
  default_role TEXT DEFAULT 'user',
  default_project TEXT DEFAULT '',
  allow_idp_initiated INTEGER DEFAULT 0,
  enabled INTEGER DEFAULT 0
);

-- Projects, policies and land gate.
CREATE TABLE IF NOT EXISTS projects (
  name TEXT PRIMARY KEY,
  created INTEGER,
  status TEXT NOT NULL DEFAULT 'active',
  repo_url TEXT DEFAULT '',
  base_ref TEXT DEFAULT '',
  build_test TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS protocols (
  project TEXT PRIMARY KEY,
  content TEXT,
  updated INTEGER
);

CREATE TABLE IF NOT EXISTS project_policy (
  project TEXT PRIMARY KEY,
  local_only INTEGER DEFAULT 0,
  command_mode TEXT,
  allowed_commands TEXT
);

CREATE TABLE IF NOT EXISTS land_policy (
  project TEXT PRIMARY KEY,
  min_approvers INTEGER DEFAULT 1,
  allowed_landers TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS approval (
  parent_task TEXT NOT NULL,
  approver TEXT NOT NULL,
  ts INTEGER,
  PRIMARY KEY (parent_task, approver)
);

-- Integration settings and links.
CREATE TABLE IF NOT EXISTS forge_config (
  project TEXT PRIMARY KEY,
  provider TEXT DEFAULT 'forgejo',
  server_url TEXT DEFAULT '',
  repo TEXT,
  token TEXT
);

CREATE TABLE IF NOT EXISTS tracker_config (
  project TEXT PRIMARY KEY,
  provider TEXT DEFAULT 'jira',
  base_url TEXT DEFAULT '',
  email TEXT DEFAULT '',
  token TEXT DEFAULT '',
  query TEXT DEFAULT '',
  label TEXT DEFAULT '',
  status_start TEXT DEFAULT '',
  status_done TEXT DEFAULT ''
);

-- Keyed by project too: trackers number items per repository or project,
-- so two projects may both have an item 12.
CREATE TABLE IF NOT EXISTS tracker_link (
  item_id TEXT,
  project TEXT DEFAULT '',
  task TEXT DEFAULT '',
  last_status TEXT DEFAULT '',
  PRIMARY KEY (project, item_id)
);

CREATE TABLE IF NOT EXISTS forge_issue_link (
  issue_url TEXT PRIMARY KEY,
  project TEXT DEFAULT '',
  task TEXT DEFAULT '',
  created INTEGER DEFAULT 0,
  delabel_ok INTEGER,
  attempts INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS notify_target (
  project TEXT NOT NULL,
  target TEXT NOT NULL,
  url TEXT DEFAULT '',
  token TEXT DEFAULT '',
  channel TEXT DEFAULT '',
  recipients TEXT DEFAULT '',
  min_severity TEXT DEFAULT 'info',
  PRIMARY KEY (project, target)
);

CREATE TABLE IF NOT EXISTS notify_sent (
  key TEXT PRIMARY KEY
);

-- Legacy integration tables, read by the upgrade steps and the secrets pass.
CREATE TABLE IF NOT EXISTS github_config (
  project TEXT PRIMARY KEY,
  repo TEXT,
  token TEXT
);

CREATE TABLE IF NOT EXISTS jira_config (
  project TEXT PRIMARY KEY,
  base_url TEXT DEFAULT '',
  email TEXT DEFAULT '',
  api_token TEXT DEFAULT '',
  project_key TEXT DEFAULT '',
  jql TEXT DEFAULT '',
  label TEXT DEFAULT ''
);

CREATE TABLE IF NOT EXISTS jira_link (
  issue_key TEXT PRIMARY KEY,
  project TEXT DEFAULT '',
  task TEXT DEFAULT '',
  last_status TEXT DEFAULT ''
);

-- Budgets.
CREATE TABLE IF NOT EXISTS budget (
  project TEXT PRIMARY KEY,
  monthly_limit REAL DEFAULT 0,
  alert_pct INTEGER DEFAULT 80,
  hard_stop INTEGER DEFAULT 0
);

-- Reports and triage.
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  kind TEXT,
  title TEXT,
  body TEXT DEFAULT '',
  status TEXT DEFAULT 'open',
  reporter TEXT DEFAULT '',
  project TEXT DEFAULT 'default',
  created INTEGER,
  updated INTEGER,
  gh_url TEXT DEFAULT '',
  detail_score INTEGER DEFAULT 0,
  cluster_id TEXT DEFAULT '',
  triage_status TEXT DEFAULT 'new',
  triage_task_id TEXT DEFAULT '',
  autofix_task_id TEXT DEFAULT ''
);

-- Roadmaps.
CREATE TABLE IF NOT EXISTS roadmaps (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  title TEXT DEFAULT '',
  created INTEGER
);

CREATE TABLE IF NOT EXISTS roadmap_items (
  id TEXT PRIMARY KEY,
  roadmap_id TEXT NOT NULL REFERENCES roadmaps(id),
  title TEXT NOT NULL,
  intent TEXT DEFAULT '',
  priority INTEGER DEFAULT 3,
  status TEXT DEFAULT 'planned',
  position INTEGER NOT NULL,
  task_id TEXT DEFAULT '',
  created INTEGER,
  UNIQUE (roadmap_id, position)
);

-- Task files.
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  task_id TEXT DEFAULT '',
  name TEXT,
  sha256 TEXT DEFAULT '',
  size INTEGER DEFAULT 0,
  mode TEXT DEFAULT 'inline',
  src TEXT DEFAULT '',
  kind TEXT DEFAULT 'input',
  created INTEGER
);

-- Facts, jobs and path claims.
CREATE TABLE IF NOT EXISTS facts (
  project TEXT DEFAULT 'default',
  key TEXT,
  value TEXT,
  updated INTEGER,
  PRIMARY KEY (project, key)
);

CREATE TABLE IF NOT EXISTS jobs (
  name TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  host TEXT,
  schedule TEXT,
  recipe TEXT,
  status TEXT,
  updated INTEGER
);

CREATE TABLE IF NOT EXISTS claims (
  id TEXT PRIMARY KEY,
  project TEXT DEFAULT 'default',
  worker TEXT,
  paths TEXT,
  branch TEXT,
  note TEXT,
  created INTEGER
);

-- Diagnostic log.
CREATE TABLE IF NOT EXISTS diag_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER,
  level TEXT DEFAULT 'info',
  component TEXT DEFAULT '',
  event TEXT DEFAULT '',
  task_id TEXT DEFAULT '',
  task_type TEXT DEFAULT '',
  project TEXT DEFAULT '',
  worker TEXT DEFAULT '',
  model TEXT DEFAULT '',
  stage TEXT DEFAULT '',
  dur_ms INTEGER DEFAULT 0,
  tokens_in INTEGER DEFAULT 0,
  tokens_out INTEGER DEFAULT 0,
  err_class TEXT DEFAULT '',
  detail TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_diag_ts ON diag_log(ts);
CREATE INDEX IF NOT EXISTS idx_diag_level ON diag_log(level);

-- Wake log.
CREATE TABLE IF NOT EXISTS wake_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  role TEXT NOT NULL,
  ts INTEGER NOT NULL,
  decision TEXT NOT NULL,
  detail TEXT DEFAULT ''
);

-- Recurring task templates.
CREATE TABLE IF NOT EXISTS recurring (
  id TEXT PRIMARY KEY,
  brief TEXT,
  type TEXT DEFAULT '',
  project TEXT DEFAULT 'default',
  priority INTEGER DEFAULT 3,
  required_caps TEXT DEFAULT '[]',
  complexity INTEGER DEFAULT 0,
  tier_strict INTEGER DEFAULT 0,
  schedule TEXT DEFAULT '',
  cadence TEXT NOT NULL,
  pileup_policy TEXT DEFAULT 'skip',
  last_minted INTEGER DEFAULT 0,
  enabled INTEGER DEFAULT 1
);
)sql";

// Indexes over columns that older files gain in the upgrade steps, so
// created after them; on every open like the rest.
const char kIndexes[] = R"sql(
-- The claimable queue (queued, not a pipeline parent) by requirement list
-- and project, each pair in claim order: a poll seeks the distinct lists,
-- then reads only those the worker satisfies. NULL reads as the empty list
-- and project it decodes to.
CREATE INDEX IF NOT EXISTS idx_tasks_claimable
  ON tasks(IFNULL(required_caps, '[]'), IFNULL(project, ''), priority, created)
  WHERE status = 'queued' AND (pipeline IS NULL OR pipeline = '');
-- Pipeline parents waiting for the reactor to start them.
CREATE INDEX IF NOT EXISTS idx_tasks_queued_parents ON tasks(pipeline, priority, created)
  WHERE status = 'queued' AND pipeline <> '';
-- Failed tasks by project, for the announcements of failures; only a
-- failure writes it.
CREATE INDEX IF NOT EXISTS idx_tasks_failed ON tasks(project) WHERE status = 'failed';
-- The queue index of earlier files: the claimable one serves the queue
-- now, and each index a claim or a completion must update slows them all.
DROP INDEX IF EXISTS idx_tasks_queue;
-- A task's pipeline by its role, and the pipelines still moving.
CREATE INDEX IF NOT EXISTS idx_pipelines_draft ON pipelines(draft_task);
CREATE INDEX IF NOT EXISTS idx_pipelines_review ON pipelines(review_task);
CREATE INDEX IF NOT EXISTS idx_pipelines_status ON pipelines(status);
)sql";

}  // namespace kelvo::store
