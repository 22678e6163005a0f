// The service's records, every key of each (internal/api's web_types_test
// checks them against the C++ records); the pages read some of them.

export interface GroupInfo {
  name: string;
  type: string;
  strategy?: string;
  members?: string[];
  member_count?: number;
  selected?: string;
  now?: string;
  unhealthy?: Record<string, string>;
  scores?: Record<string, unknown>;
  last_switch?: unknown;
  site_moves?: number;
}

export interface Status {
  version: string;
  core?: string;
  core_version?: string;
  running: boolean;
  mode: string;
  listen: string;
  system_proxy?: { enabled: boolean; server?: string; services?: string[] };
  home?: string;
  revision: string;
  nodes: number;
  lines_from?: string;
  sources?: unknown[];
  groups?: GroupInfo[];
  nicknames?: Record<string, string>;
  via?: Record<string, string>;
  last_error?: string;
  last_error_code?: string;
  last_error_args?: Record<string, string>;
  warnings?: string[];
  tun?: boolean;
  tun_needs_admin?: boolean;
  admin?: boolean;
  admin_supported?: boolean;
  helper?: string;
  helper_stale?: boolean;
  helper_setup?: unknown;
  start_issue?: {
    reason?: string;
    setting: string;
    listen: string;
    free_listen?: string;
    holder_pid?: number;
    holder_name?: string;
    holder_ostrel?: boolean;
  };
  network_policy?: string;
  features?: unknown;
  accent?: string;
  accent_chosen?: boolean;
  rule_data?: unknown;
}

export interface Delay {
  ms?: number;
  at?: string;
  error?: string;
  error_code?: string;
}
export interface Delays {
  delays: Record<string, Delay>;
}

export interface Traffic {
  running: boolean;
  up_bps: number;
  down_bps: number;
  up_total: number;
  down_total: number;
  connections: number;
  history: { up: number; down: number }[];
}

export interface Connection {
  id: string;
  network: string;
  host: string;
  dest_ip?: string;
  dest_port?: string;
  source_ip?: string;
  source_port?: string;
  source_name?: string;
  process?: string;
  inbound?: string;
  rule: string;
  // The user's line that decided it and where it lives, as the service
  // maps the engine's rule back.
  rule_line?: string;
  rule_row?: number;
  rule_layer?: string;
  chain: string[];
  upload: number;
  download: number;
  start: string;
  end?: string;
  error?: string;
  error_code?: string;
}

export interface SubscriptionUsage {
  upload: number;
  download: number;
  used: number;
  total: number;
  remaining: number;
  expire?: string;
  days_left?: number;
  alert?: string;
}

export interface Subscription {
  name: string;
  url: string;
  interval?: string;
  filter?: string;
  exclude?: string;
  rename?: unknown[];
  flag?: boolean;
  nodes: number;
  updated_at?: string;
  last_error?: string;
  last_error_code?: string;
  last_error_args?: Record<string, string>;
  last_attempt?: string;
  failures?: number;
  usage?: SubscriptionUsage;
  suggested_interval?: string;
  skipped?: { item: string; reason: string }[];
}

export interface Rule {
  type: string;
  value?: string;
  policy: string;
  no_resolve?: boolean;
  line: string;
  conditions?: unknown[];
  sub?: string;
  source?: string;
  error?: string;
  removed_by?: string;
}

export interface Explanation {
  mode: string;
  rule?: string;
  rule_index?: number;
  policy: string;
  layer?: string;
  listener?: string;
  sub_rule?: string;
  sub_index?: number;
  fell_back?: boolean;
  note?: string;
  chain?: string[];
  node?: string;
  via?: string[];
  uncertain?: unknown[];
  steps?: unknown[];
}

export interface UsageItem {
  name: string;
  up: number;
  down: number;
}

export interface UsageDay {
  date: string;
  up: number;
  down: number;
  apps: UsageItem[];
  vias: UsageItem[];
  devices: UsageItem[];
}

export interface Usage {
  days: UsageDay[];
  months: UsageDay[];
}

export interface UsagePoint {
  up: number;
  down: number;
}

export interface UsageSeriesItem {
  name: string;
  label?: string;
  up: number;
  down: number;
  series: UsagePoint[];
  other?: boolean;
}

export interface UsageSeries {
  by: string;
  range: string;
  buckets: string[];
  total: UsagePoint[];
  up: number;
  down: number;
  items: UsageSeriesItem[];
}

// A configuration of another client on this computer, as the finder lists it.
export interface MigrationCandidate {
  id: string;
  software: string;
  name: string;
  format: string;
  modified_at: string;
  proxies: number;
  groups: number;
  current: boolean;
  available: boolean;
  reason?: string;
  reason_code?: string;
}

export interface ProfileDetection {
  profiles: MigrationCandidate[];
}

// A migration's preview or import: the change's and the import's keys at
// the top level, then the candidate as read now.
export interface MigrationResult {
  dry_run: boolean;
  applied: boolean;
  revision: string;
  reloaded: boolean;
  changed: boolean;
  summary: string;
  summary_code?: string;
  summary_args?: Record<string, string>;
  warnings?: string[];
  selected?: unknown;
  temporary?: unknown;
  changes?: unknown[];
  changes_more?: number;
  backup_id?: string;
  backup_at?: string;
  proxies: number;
  groups: number;
  rules: number;
  dropped?: { item: string; reason: string }[];
  proxy_names?: string[];
  group_names?: string[];
  replaces: { proxies: number; groups: number; rules: number };
  settings?: { key: string; current: string; imported: string; overridden: boolean; notes?: string[] }[];
  subscriptions_join?: string[];
  main_group?: string;
  overrides?: { name: string; scope: string; enabled: boolean; switched_off?: boolean; warnings?: string[] }[];
  source: MigrationCandidate;
  preview_id?: string;
  expires_at: string;
}

export interface WebDAVSettings {
  enabled: boolean;
  url?: string;
  username?: string;
  plain_http?: boolean;
  password_set: boolean;
  include_secrets: boolean;
  passphrase_set: boolean;
  keep: number;
  via_proxy: boolean;
  device: string;
  secret_store: { kind: string; note?: string; note_code?: string };
  last_upload?: string;
  last_file?: string;
  last_error?: string;
  failures?: number;
  supported: boolean;
}

export interface WebDAVTest {
  dry_run?: boolean;
  ok: boolean;
  files: number;
}

export interface WebDAVFile {
  name: string;
  device: string;
  created_at: string;
  size: number;
  encrypted: boolean;
  this_device: boolean;
}

export interface WebDAVFiles {
  files: WebDAVFile[];
}

export interface WebDAVUpload {
  dry_run: boolean;
  file: string;
  size: number;
  encrypted: boolean;
  removed: string[];
}
