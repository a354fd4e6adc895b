import { afterEach, describe, expect, it } from 'vitest';
import { CommandApi } from './commands';
import { invoke, setHostChannel } from './transport';
import { TestChannel } from './testChannel';

const host = { id: 'h1', label: 'web', hostname: 'example.org', port: 22 };
const rule = { id: 'r1', hostId: 'h1', kind: 'local', bindPort: 0 };
const knownHost = { host: 'example.org', port: 22, keyType: 'ssh-ed25519', key: 'k', fingerprint: 'f' };
const man = { version: '1.0.0', url: 'https://example.org/x' };

type Api = typeof CommandApi;
// [wrapper, parameters, command, arguments as sent (keys in order)]
const cases: Array<[keyof Api, unknown[], string, Record<string, unknown>]> = [
  ['getVault', [], 'get_vault', {}],
  ['saveHost', [host], 'save_host', { item: host }],
  ['deleteHost', ['h1'], 'delete_host', { id: 'h1' }],
  ['saveGroup', [{ id: 'g' }], 'save_group', { item: { id: 'g' } }],
  ['deleteGroup', ['g'], 'delete_group', { id: 'g' }],
  ['saveIdentity', [{ id: 'i' }], 'save_identity', { item: { id: 'i' } }],
  ['deleteIdentity', ['i'], 'delete_identity', { id: 'i' }],
  ['saveSnippet', [{ id: 's' }], 'save_snippet', { item: { id: 's' } }],
  ['deleteSnippet', ['s'], 'delete_snippet', { id: 's' }],
  ['saveForward', [rule], 'save_forward', { item: rule }],
  ['deleteForward', ['r1'], 'delete_forward', { id: 'r1' }],
  ['generateKey', ['ed25519', 'me@box'], 'generate_key', { kind: 'ed25519', comment: 'me@box' }],
  ['generateKey', ['ed25519', undefined], 'generate_key', { kind: 'ed25519' }],
  ['generateKey', ['rsa', ''], 'generate_key', { kind: 'rsa', comment: '' }],
  ['importBrenvik', ['/tmp/export.json'], 'import_brenvik', { path: '/tmp/export.json' }],
  ['updateCheck', [], 'update_check', {}],
  ['updateApply', [man], 'update_apply', { man }],
  ['listKnownHosts', [], 'list_known_hosts', {}],
  ['saveKnownHost', [knownHost], 'knownhost_add', { item: knownHost }],
  ['forgetKnownHost', ['example.org', 2222, 'ssh-rsa'], 'forget_known_host', { host: 'example.org', port: 2222, keyType: 'ssh-rsa' }],
  ['sshConnect', [host], 'ssh_connect', { host }],
  ['sshConfirmHostkey', ['c1', false], 'ssh_confirm_hostkey', { connId: 'c1', accept: false }],
  ['sshShell', ['c1', 120, 32], 'ssh_shell', { connId: 'c1', cols: 120, rows: 32 }],
  ['sshWrite', ['ch1', 'DQ=='], 'ssh_write', { chanId: 'ch1', data: 'DQ==' }],
  ['sshResize', ['ch1', 80, 24], 'ssh_resize', { chanId: 'ch1', cols: 80, rows: 24 }],
  ['sshCloseChan', ['ch1'], 'ssh_close_chan', { chanId: 'ch1' }],
  ['sshDisconnect', ['c1'], 'ssh_disconnect', { connId: 'c1' }],
  ['sftpList', ['c1', '/home'], 'sftp_list', { connId: 'c1', path: '/home' }],
  ['sftpCanonicalize', ['c1', '.'], 'sftp_canonicalize', { connId: 'c1', path: '.' }],
  ['sftpMkdir', ['c1', '/d'], 'sftp_mkdir', { connId: 'c1', path: '/d' }],
  ['sftpRemove', ['c1', '/d', true], 'sftp_remove', { connId: 'c1', path: '/d', isDir: true }],
  ['sftpRename', ['c1', '/a', '/b'], 'sftp_rename', { connId: 'c1', from: '/a', to: '/b' }],
  ['sftpDownload', ['c1', '/remote/f', '/local/f'], 'sftp_download', { connId: 'c1', remote: '/remote/f', local: '/local/f' }],
  ['sftpUpload', ['c1', '/local/f', '/remote/f'], 'sftp_upload', { connId: 'c1', local: '/local/f', remote: '/remote/f' }],
  ['forwardStart', ['c1', rule], 'forward_start', { connId: 'c1', rule }],
  ['forwardStop', ['f1'], 'forward_stop', { id: 'f1' }],
  ['forwardActive', [], 'forward_active', {}],
  ['ptyOpen', [null, 120, 32], 'pty_open', { shell: null, cols: 120, rows: 32 }],
  ['ptyOpen', ['/bin/bash', 80, 24], 'pty_open', { shell: '/bin/bash', cols: 80, rows: 24 }],
  ['ptyWrite', ['p1', 'YQ=='], 'pty_write', { id: 'p1', data: 'YQ==' }],
  ['ptyResize', ['p1', 100, 30], 'pty_resize', { id: 'p1', cols: 100, rows: 30 }],
  ['ptyClose', ['p1'], 'pty_close', { id: 'p1' }],
];

afterEach(() => setHostChannel(null));

describe('CommandApi', () => {
  it('has one wrapper for each of the 39 commands the page calls', () => {
    expect(Object.keys(CommandApi)).toHaveLength(39);
    expect(new Set(cases.map(([, , cmd]) => cmd)).size).toBe(39);
  });

  it.each(cases)('%s%j sends %s with its arguments in order', async (method, params, cmd, expected) => {
    const channel = new TestChannel().install();
    await (CommandApi[method] as (...a: unknown[]) => Promise<unknown>)(...params);
    expect(channel.sent).toHaveLength(1);
    expect(channel.sent[0].cmd).toBe(cmd);
    expect(channel.sent[0].args).toEqual(expected);
    expect(Object.keys(channel.sent[0].args)).toEqual(Object.keys(expected));
  });

  it('resolves with the command result as the host gives it', async () => {
    const channel = new TestChannel().install();
    const vault = { hosts: [host], groups: [], identities: [], snippets: [], forwards: [] };
    channel.answer = () => JSON.stringify({ ok: true, value: vault });
    await expect(CommandApi.getVault()).resolves.toEqual(vault);
    channel.answer = () => JSON.stringify({ ok: true, value: null });
    await expect(CommandApi.deleteHost('x')).resolves.toBeNull();
  });
});

describe('failures reject with one plain text', () => {
  const failures: Array<[string, () => unknown, string]> = [
    ['a host error', () => JSON.stringify({ ok: false, error: 'not connected' }), 'not connected'],
    ['an unknown command', () => JSON.stringify({ ok: false, error: 'Command nope not found' }), 'Command nope not found'],
    ['a channel that throws an Error', () => { throw new Error('channel gone'); }, 'channel gone'],
    ['an answer that is not JSON', () => 'garbage{', 'the host sent an answer that is not JSON'],
    ['an envelope without error text', () => JSON.stringify({ ok: false }), 'the host sent a malformed answer'],
  ];
  it.each(failures)('%s', async (_name, answer, text) => {
    const channel = new TestChannel().install();
    channel.answer = answer;
    const outcome = await invoke('nope').then(
      () => 'resolved',
      (reason: unknown) => reason,
    );
    expect(outcome).toBe(text);
    expect(typeof outcome).toBe('string');
  });

  it('without a host', async () => {
    await expect(invoke('get_vault')).rejects.toBe('the host is not reachable from this page');
  });
});
