// Independent CEL evaluator for the auth suite: reads {"claims": {...}, "exprs":
// [...]} from the file named on the command line, evaluates every expression with
// the variable `claims`, and prints one JSON list: {"value": v} for a result,
// {"error": message} for a parse or evaluation failure.
import { readFileSync } from 'node:fs';
import { evaluate } from 'cel-js';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = input.exprs.map((expr) => {
  try {
    const value = evaluate(expr, { claims: input.claims });
    return value === undefined ? { error: 'undefined result' } : { value };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
});
process.stdout.write(JSON.stringify(out));
