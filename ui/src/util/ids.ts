// Record and tab ids made by the page: random UUIDs of version 4, lower-case
// hyphenated, from the web platform's generator.
export function newId(): string {
  return crypto.randomUUID();
}
