// Optional text fields of the record editors: an emptied input is stored as
// null, never as "".
export function textOrNull(text: string): string | null {
  return text === '' ? null : text;
}
