// Lookup of keyed texts. Pure; usable anywhere (views go through useTranslate).
import { STRING_TABLE, type Lang, type TextKey } from './strings';

// Placeholder name (one letter) -> value; replaced in the order listed.
export type Placeholders = Record<string, string | number>;

type Table = Readonly<Record<TextKey, string>>;

function tableOf(lang: string): Table | undefined {
  return Object.hasOwn(STRING_TABLE, lang) ? STRING_TABLE[lang as Lang] : undefined;
}

function textOf(table: Table | undefined, key: string): string | undefined {
  return table && Object.hasOwn(table, key) ? table[key as TextKey] : undefined;
}

// The text of `key` in `lang`; else the English text; else the key itself.
// Each placeholder {name} is then replaced by its value, one name after the
// other, so a value holding a later name's braces has them replaced too. A
// placeholder without a value stays as written.
export function translate(lang: string, key: string, placeholders?: Placeholders): string {
  let text = textOf(tableOf(lang), key) ?? textOf(STRING_TABLE.en, key) ?? key;
  if (placeholders) {
    for (const [name, value] of Object.entries(placeholders)) {
      // split/join: the value is inserted literally ("$&" stays "$&").
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}
