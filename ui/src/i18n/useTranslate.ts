// The translate hook of views: a lookup in the store's current language. The
// function stays the same object while the language stays, and every view
// using it is drawn again when the language changes.
import { useCallback } from 'react';
import { useMain } from '../store/context';
import type { TextKey } from './strings';
import { translate, type Placeholders } from './translate';

export type Translate = (key: TextKey, placeholders?: Placeholders) => string;

export function useTranslate(): Translate {
  const lang = useMain((state) => state.lang);
  return useCallback<Translate>((key, placeholders) => translate(lang, key, placeholders), [lang]);
}
