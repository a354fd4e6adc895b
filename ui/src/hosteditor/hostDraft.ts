// The host editor's working copy: what each field writes into it, when a
// vault reload may replace it, and the record a save sends.
//
// The working copy (a Host) and the tags text are seeded from the vault when
// the editor opens and whenever its host id changes. A vault reload (any
// record saved or deleted, a sync pull, an import) seeds them again only
// while the user has changed nothing since the last seeding: a half-typed
// host, its id and its tags text outlive every reload until it is saved or
// cancelled.
import type { Host } from '../bridge';

// The seven colour choices, the first one "no colour".
export const COLOR_PALETTE: ReadonlyArray<string | null> = [null, '#d8a657', '#6bcb77', '#569cd6', '#b083f0', '#f48771', '#4ec9b0'];

export const DEFAULT_PORT = 22;

export function newHost(id: string): Host {
  return {
    id,
    label: '',
    hostname: '',
    port: DEFAULT_PORT,
    username: '',
    group: null,
    tags: [],
    color: null,
    authKind: 'password',
    password: null,
    identityId: null,
    startupCommand: null,
    keepalive: true,
  };
}

export interface HostDraft {
  host: Host;
  tagsText: string;
  changed: boolean; // edited since the last seeding
}

// The saved host `hostId` as a copy, or a fresh new host under `freshId`.
export function seedDraft(hosts: readonly Host[], hostId: string | null, freshId: string): HostDraft {
  const stored = hostId === null ? undefined : hosts.find((host) => host.id === hostId);
  if (!stored) return { host: newHost(freshId), tagsText: '', changed: false };
  return { host: { ...stored, tags: [...stored.tags] }, tagsText: stored.tags.join(', '), changed: false };
}

// After a vault reload: a fresh seeding while nothing was changed, else the
// draft as it is.
export function reseedAfterReload(draft: HostDraft, hosts: readonly Host[], hostId: string | null, freshId: string): HostDraft {
  return draft.changed ? draft : seedDraft(hosts, hostId, freshId);
}

export function editHost(draft: HostDraft, fields: Partial<Host>): HostDraft {
  return { ...draft, host: { ...draft.host, ...fields }, changed: true };
}

export function editTags(draft: HostDraft, tagsText: string): HostDraft {
  return { ...draft, tagsText, changed: true };
}

// The port field's text as the port: 22 for an empty field, 0 or anything
// that is not a finite number. Anything else is kept for the host to judge.
export function portFromInput(text: string): number {
  const port = Number(text);
  return Number.isFinite(port) && port !== 0 ? port : DEFAULT_PORT;
}

// The tags text split at commas, each piece trimmed, empty pieces dropped;
// order and repeats kept.
export function tagsFromText(text: string): string[] {
  return text
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

// The record a save sends, or the message when the hostname is blank. No
// other field is checked or trimmed.
export function hostToSave(draft: HostDraft): { host: Host } | { message: 'hostname?' } {
  if (draft.host.hostname.trim() === '') return { message: 'hostname?' };
  return { host: { ...draft.host, tags: tagsFromText(draft.tagsText) } };
}
