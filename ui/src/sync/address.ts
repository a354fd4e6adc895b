// Where the sync client's requests and change socket go.
//
// Every request goes to the service's base address with its path appended as
// text (a trailing "/" of the base stays). The base must be https, except on
// this machine's loopback (127.0.0.0/8, [::1], localhost), where plain http
// serves local services: the requests carry the password, the token and the
// vault's secrets. Failures never name the address, which may carry the token.

// This program's doc space on the service.
export const APP_ID = 'brenvik';

export const INSECURE_BASE = 'sync service must use https';

function isLoopbackHost(hostname: string): boolean {
  if (hostname === 'localhost' || hostname === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

// Throws INSECURE_BASE unless `base` may carry secrets.
export function requireSecureBase(base: string): void {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    throw new Error(INSECURE_BASE);
  }
  if (url.protocol === 'https:') return;
  if (url.protocol === 'http:' && isLoopbackHost(url.hostname)) return;
  throw new Error(INSECURE_BASE);
}

export function requestUrl(base: string, path: string): string {
  requireSecureBase(base);
  return base + path;
}

// The change socket: the base with its leading "http" turned into "ws" (so
// https gives wss), "/ws" and the token as a query parameter.
export function socketUrl(base: string, token: string): string {
  requireSecureBase(base);
  return `${base.replace(/^http/, 'ws')}/ws?token=${encodeURIComponent(token)}`;
}

// Every doc (since 0), or those changed since `since`.
export function docsPath(since: number): string {
  return `/apps/${APP_ID}/docs${since !== 0 ? `?since=${since}` : ''}`;
}

export function docPath(docId: string): string {
  return `/apps/${APP_ID}/docs/${encodeURIComponent(docId)}`;
}
