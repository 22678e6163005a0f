// The service's records as the pages read them.

export interface GroupInfo {
  name: string;
  type: string;
  members?: string[];
  selected?: string;
  now?: string;
  member_count?: number;
}

export interface Status {
  version: string;
  running: boolean;
  mode: string;
  listen: string;
  revision: string;
  nodes: number;
  groups?: GroupInfo[];
  system_proxy?: { enabled: boolean; server?: string };
  tun?: boolean;
  last_error?: string;
  last_error_code?: string;
  warnings?: string[];
  start_issue?: { setting: string; listen: string; free_listen?: string; holder_name?: string; holder_pid?: number };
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
  // Bytes per second since the previous answer (the page works them out).
  up_bps?: number;
  down_bps?: number;
  chain: string[];
  upload: number;
  download: number;
  start: string;
  end?: string;
  error?: string;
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
  flag?: boolean;
  nodes: number;
  updated_at?: string;
  last_error?: string;
  last_error_code?: string;
  last_error_args?: Record<string, string>;
  usage?: SubscriptionUsage;
  suggested_interval?: string;
}

export interface Rule {
  type: string;
  value?: string;
  policy: string;
  line: string;
  source?: string;
}

export interface Explanation {
  mode: string;
  rule?: string;
  rule_index?: number;
  policy: string;
  chain?: string[];
  node?: string;
}
