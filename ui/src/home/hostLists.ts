// The home view's pure parts: which hosts it shows where, and with which icon.
// Every list keeps the vault's order unless said otherwise; ids in the stored
// favourites, recents and use counts that name no host are skipped.
import type { Group, Host } from '../bridge';
import { STORAGE_KEYS } from '../store/settings';
import { readJson, writeText, type KeyValueStorage } from '../util/storage';

// Hosts whose label, hostname, user name or one of whose tags contains the
// trimmed, lower-cased filter text. An empty filter lets every host pass.
export function filterHosts(hosts: readonly Host[], filterText: string): Host[] {
  const needle = filterText.trim().toLowerCase();
  if (!needle) return [...hosts];
  const has = (value: string | null | undefined) => (value ?? '').toLowerCase().includes(needle);
  return hosts.filter(
    (host) => has(host.label) || has(host.hostname) || has(host.username) || (host.tags ?? []).some(has),
  );
}

// The favourites among `hosts`, most used first; equal counts keep the order.
export function favouriteHosts(
  hosts: readonly Host[],
  favourites: ReadonlySet<string>,
  useCounts: Readonly<Record<string, number>>,
): Host[] {
  const count = (host: Host) => (Object.hasOwn(useCounts, host.id) ? useCounts[host.id] : 0);
  // Array.prototype.sort is stable.
  return hosts.filter((host) => favourites.has(host.id)).sort((a, b) => count(b) - count(a));
}

// The recent ids in their stored order, as hosts; favourites are left out.
export function recentHosts(hosts: readonly Host[], recentIds: readonly string[], favourites: ReadonlySet<string>): Host[] {
  // Only the few recent hosts are kept by id (the last of a repeated id).
  const wanted = new Set(recentIds);
  const byId = new Map<string, Host>();
  for (const host of hosts) if (wanted.has(host.id)) byId.set(host.id, host);
  const out: Host[] = [];
  for (const id of recentIds) {
    const host = byId.get(id);
    if (host && !favourites.has(id)) out.push(host);
  }
  return out;
}

export interface HostSections {
  // Hosts without a group, then those whose group no longer exists, by the
  // order in which each such group id first occurs.
  root: Host[];
  // One section per group that holds a host, in the vault's group order;
  // parents play no part.
  groups: Array<{ group: Group; hosts: Host[] }>;
}

export function hostSections(hosts: readonly Host[], groups: readonly Group[]): HostSections {
  const buckets = new Map<string | null, Host[]>();
  for (const host of hosts) {
    const key = host.group ?? null;
    const bucket = buckets.get(key);
    if (bucket) bucket.push(host);
    else buckets.set(key, [host]);
  }
  const known = new Set(groups.map((group) => group.id));
  const root = [...(buckets.get(null) ?? [])];
  for (const [key, bucket] of buckets) if (key !== null && !known.has(key)) root.push(...bucket);
  const sections: HostSections['groups'] = [];
  for (const group of groups) {
    const bucket = buckets.get(group.id);
    if (bucket) sections.push({ group, hosts: bucket });
  }
  return { root, groups: sections };
}

// The operating-system icon, from the label, hostname and tags.
const ICON_RULES: ReadonlyArray<[RegExp, string]> = [
  // "win" counts only outside "darwin".
  [/(?<!dar)win|w2k|server\s*2|xp|rdp/, '🪟'],
  [/ubuntu|debian|centos|fedora|arch|suse|rhel|alpine|linux|rasp|rocky|oracle/, '🐧'],
  [/bsd|freebsd|openbsd/, '😈'],
  [/mac|osx|darwin/, ''],
];
export const DEFAULT_HOST_ICON = '🖧';

export function hostIcon(host: Host): string {
  const text = [host.label, host.hostname, (host.tags ?? []).join(' ')].join(' ').toLowerCase();
  for (const [pattern, icon] of ICON_RULES) if (pattern.test(text)) return icon;
  return DEFAULT_HOST_ICON;
}

// The copy made by "Duplicate": a new id, " (copy)" after the label.
export function duplicateHost(host: Host, newId: string): Host {
  return { ...host, id: newId, label: `${host.label} (copy)` };
}

// The name the deletion question uses: the label, else the hostname.
export function hostDisplayName(host: Host): string {
  return host.label || host.hostname;
}

// The favourites set as stored (ids in their order); anything but an array of
// texts reads as empty.
export function readFavourites(storage: KeyValueStorage): string[] {
  const value = readJson(storage, STORAGE_KEYS.favs);
  return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
}

export function writeFavourites(storage: KeyValueStorage, ids: readonly string[]): void {
  writeText(storage, STORAGE_KEYS.favs, JSON.stringify(ids));
}

// Adds a host to the favourites (at the end) or removes it.
export function toggleFavourite(ids: readonly string[], hostId: string): string[] {
  return ids.includes(hostId) ? ids.filter((id) => id !== hostId) : [...ids, hostId];
}
