// Types of the stand-in account and sync service (syncService.mjs).

export interface LoggedRequest {
  method: string;
  path: string; // with its raw query
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

export interface StoredDoc {
  id: string;
  rev: string;
  seq: number;
  data?: unknown;
  deleted?: true;
}

export interface ScriptedAnswer {
  status: number;
  body?: string;
}

export interface Controls {
  account(args: { email: string; pass: string; counter?: number }): null;
  token(args: { email: string }): string;
  put(args: { email: string; app: string; id: string; data: unknown }): { rev: string; seq: number };
  delete(args: { email: string; app: string; id: string }): { seq: number } | null;
  docs(args: { email: string; app: string }): StoredDoc[];
  log(args?: Record<string, never>): LoggedRequest[];
  clearLog(args?: Record<string, never>): null;
  revoke(args: { token?: string; email?: string }): null;
  dropSockets(args?: { email?: string; token?: string }): null;
  refuseUpgrades(args: { n: number }): null;
  script(args: { method?: string; path?: string; answers: ScriptedAnswer[] }): null;
  hold(args: { method?: string; path?: string }): null;
  release(args?: Record<string, never>): null;
  held(args?: Record<string, never>): number;
  frame(args: { email?: string; data: string }): null;
  subscribers(args: { email: string; app: string }): number;
}

export interface SyncService {
  base: string;
  port: number;
  close(): Promise<void>;
  ended: Promise<void>;
  control<K extends keyof Controls>(name: K, args?: Parameters<Controls[K]>[0]): ReturnType<Controls[K]>;
}

export function start(options?: { lifetimeMs?: number }): Promise<SyncService>;
