import { afterEach, describe, expect, it } from 'vitest';
import { CommandApi, setHostChannel, type Identity } from '../bridge';
import { TestChannel } from '../bridge/testChannel';
import {
  fieldValue,
  identityEditor,
  initialIdentityEditor,
  keyArguments,
  labelMissing,
  newIdentity,
  type IdentityAction,
  type IdentityEditorState,
} from './identityEditor';

const key = { privateKey: '-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n', publicKey: 'ssh-ed25519 AAAA work', fingerprint: 'SHA256:x' };
const stored: Identity = { id: 'i1', label: 'work', username: 'me', password: 'pw', privateKey: null, publicKey: null, passphrase: 'secret' };
const other: Identity = { ...stored, id: 'i2', label: 'home' };

const run = (actions: IdentityAction[], state: IdentityEditorState = initialIdentityEditor('blank')) =>
  actions.reduce(identityEditor, state);

afterEach(() => setHostChannel(null));

describe('fields', () => {
  it.each([
    ['label', '', ''],
    ['label', ' a ', ' a '],
    ['username', '', null],
    ['password', '', null],
    ['passphrase', '', null],
    ['privateKey', '', null],
    ['publicKey', '', null],
    ['username', ' me ', ' me '],
  ] as const)('%s typed as %j stores %j', (field, text, value) => {
    expect(fieldValue(field, text)).toBe(value);
    expect(run([{ type: 'choose', identity: stored }, { type: 'edit', field, text }]).identity[field]).toBe(value);
  });

  it.each([
    ['', 'label?'],
    ['   ', 'label?'],
    [' work ', null],
  ])('label %j: %j', (label, message) => {
    expect(labelMissing({ ...stored, label })).toBe(message);
  });
});

describe('Generate', () => {
  it.each([
    ['ed25519', '', { kind: 'ed25519' }],
    ['rsa', 'work laptop', { kind: 'rsa', comment: 'work laptop' }],
    ['ecdsa', '  ', { kind: 'ecdsa', comment: '  ' }],
  ] as const)('kind %s with the label %j sends %j', async (kind, label, sent) => {
    const channel = new TestChannel().install();
    await CommandApi.generateKey(...keyArguments(kind, label));
    expect(channel.sent).toEqual([{ cmd: 'generate_key', args: sent }]);
  });

  it('an answer for the edited identity replaces only its key fields', () => {
    const state = run([{ type: 'choose', identity: stored }, { type: 'generating' }]);
    expect(state.generating).toBe(true);
    const done = run([{ type: 'generated', edition: state.edition, key, message: 'Save the identity to keep the key.' }], state);
    expect(done).toEqual({
      ...state,
      generating: false,
      identity: { ...stored, privateKey: key.privateKey, publicKey: key.publicKey },
      message: 'Save the identity to keep the key.',
    });
    const failed = run([{ type: 'generateFailed', edition: state.edition, text: 'EVP_PKEY_keygen failed' }], state);
    expect(failed).toEqual({ ...state, generating: false, message: 'EVP_PKEY_keygen failed' });
  });

  // Asked for `stored`; by the time the answer comes another identity is edited.
  it.each<[string, IdentityAction, Identity]>([
    ['another row chosen', { type: 'choose', identity: other }, other],
    ['the same row chosen again', { type: 'choose', identity: stored }, stored],
    ['+ Identity', { type: 'fresh', id: 'new' }, newIdentity('new')],
    ['saved meanwhile', { type: 'saved', freshId: 'new' }, newIdentity('new')],
    ['deleted meanwhile', { type: 'deleted', freshId: 'new' }, newIdentity('new')],
  ])('a late answer is dropped: %s', (_name, meanwhile, edited) => {
    const asked = run([{ type: 'choose', identity: stored }, { type: 'generating' }]);
    for (const answer of [
      { type: 'generated', edition: asked.edition, key, message: 'Save the identity to keep the key.' },
      { type: 'generateFailed', edition: asked.edition, text: 'failed' },
    ] as IdentityAction[]) {
      const state = run([meanwhile, answer], asked);
      expect(state.identity).toEqual(edited);
      expect(state.generating).toBe(false);
      expect(state.message).toBe('');
    }
  });

  it('an edit of a field meanwhile keeps the answer for that identity', () => {
    const asked = run([{ type: 'choose', identity: stored }, { type: 'generating' }]);
    const state = run([
      { type: 'edit', field: 'passphrase', text: 'new' },
      { type: 'generated', edition: asked.edition, key, message: 'm' },
    ], asked);
    expect(state.identity).toEqual({ ...stored, passphrase: 'new', privateKey: key.privateKey, publicKey: key.publicKey });
  });
});

describe('the message line', () => {
  it.each<[string, IdentityAction, string]>([
    ['a row empties it', { type: 'choose', identity: other }, ''],
    ['+ Identity keeps it', { type: 'fresh', id: 'n' }, 'label?'],
    ['a save empties it', { type: 'saved', freshId: 'n' }, ''],
    ['a deletion keeps it', { type: 'deleted', freshId: 'n' }, 'label?'],
  ])('%s', (_name, action, message) => {
    expect(run([{ type: 'message', text: 'label?' }, action]).message).toBe(message);
  });
});
