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
