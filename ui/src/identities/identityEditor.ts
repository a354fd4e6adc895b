// The identity manager's state: the edited identity, its message line and
// the key generation in flight, changed only through `identityEditor`.
//
// Every time another identity takes the editor (a row chosen, "+ Identity",
// the fresh one after a save or a deletion) its `edition` grows. A generated
// key belongs to the edition it was asked for: an answer that arrives for an
// older edition is dropped, so a pair never lands in another identity.
import type { GeneratedKey, Identity } from '../bridge';
import { textOrNull } from '../util/fields';

export type KeyKind = 'ed25519' | 'rsa' | 'ecdsa';

export type IdentityField = 'label' | 'username' | 'password' | 'passphrase' | 'privateKey' | 'publicKey';

export interface IdentityEditorState {
  identity: Identity;
  edition: number;
  message: string;
  generating: boolean; // a generate_key call is in flight
}

export type IdentityAction =
  | { type: 'choose'; identity: Identity } // a row: its shallow copy, message emptied
  | { type: 'fresh'; id: string } // "+ Identity": message kept
  | { type: 'edit'; field: IdentityField; text: string }
  | { type: 'message'; text: string }
  | { type: 'saved'; freshId: string }
  | { type: 'deleted'; freshId: string }
  | { type: 'generating' }
  | { type: 'generated'; edition: number; key: GeneratedKey; message: string }
  | { type: 'generateFailed'; edition: number; text: string };

export function newIdentity(id: string): Identity {
  return { id, label: '', username: null, password: null, privateKey: null, publicKey: null, passphrase: null };
}

export function initialIdentityEditor(freshId: string): IdentityEditorState {
  return { identity: newIdentity(freshId), edition: 0, message: '', generating: false };
}

// What an input writes: the label as typed, every other field null when empty.
export function fieldValue(field: IdentityField, text: string): string | null {
  return field === 'label' ? text : textOrNull(text);
}

// The arguments of generate_key: the kind, and the label as the key's
// comment only when it is not empty (otherwise the key is left out). The
// passphrase is never sent.
export function keyArguments(kind: KeyKind, label: string): [KeyKind, string?] {
  return label === '' ? [kind] : [kind, label];
}

// The message of a save with a blank label, or null when it may be saved.
export function labelMissing(identity: Identity): string | null {
  return identity.label.trim() === '' ? 'label?' : null;
}

function another(state: IdentityEditorState, identity: Identity, message: string): IdentityEditorState {
  return { ...state, identity, edition: state.edition + 1, message };
}

export function identityEditor(state: IdentityEditorState, action: IdentityAction): IdentityEditorState {
  switch (action.type) {
    case 'choose':
      return another(state, { ...action.identity }, '');
    case 'fresh':
      return another(state, newIdentity(action.id), state.message);
    case 'edit':
      return { ...state, identity: { ...state.identity, [action.field]: fieldValue(action.field, action.text) } };
    case 'message':
      return { ...state, message: action.text };
    case 'saved':
      return another(state, newIdentity(action.freshId), '');
    case 'deleted':
      return another(state, newIdentity(action.freshId), state.message);
    case 'generating':
      return { ...state, generating: true };
    case 'generated':
      if (action.edition !== state.edition) return { ...state, generating: false };
      return {
        ...state,
        generating: false,
        identity: { ...state.identity, privateKey: action.key.privateKey, publicKey: action.key.publicKey },
        message: action.message,
      };
    case 'generateFailed':
      if (action.edition !== state.edition) return { ...state, generating: false };
      return { ...state, generating: false, message: action.text };
  }
}
