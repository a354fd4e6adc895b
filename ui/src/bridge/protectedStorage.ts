// Small secrets (the account token) kept by the host, protected at rest the
// same way as the vault's secrets, instead of in plain local storage. Values
// survive restarts; keys are short names chosen by the page.
import { operate } from './transport';

export const protectedStorage = {
  get: (key: string) => operate<string | null>('storage.get', { key }),
  set: (key: string, value: string) => operate<null>('storage.set', { key, value }),
  remove: (key: string) => operate<null>('storage.remove', { key }),
};
