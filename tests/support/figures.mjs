// Figures measured by the test scripts, in the one form every test stage
// prints them, one line each:
//   FIGURE <area> <name> key=value key=value ...
// printed and appended to the file VLM_FIGURES_FILE names, from which
// scripts/test makes its closing table.
import { appendFileSync } from 'node:fs';

export function reportFigures(area, name, values) {
  const line = `FIGURE ${area} ${name} ${values}`;
  console.log(line);
  if (process.env.VLM_FIGURES_FILE) appendFileSync(process.env.VLM_FIGURES_FILE, `${line}\n`);
}
