// A rejection as the one text the user is shown. Host calls reject with a
// plain text already; anything else (a thrown Error, a value) is turned into
// its message or its text form.
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// For calls that are not awaited and whose failure changes nothing.
export function ignoreFailure(): void {}
