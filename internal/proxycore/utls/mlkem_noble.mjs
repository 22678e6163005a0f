// Our ML-KEM-768 (mlkem_tool) against @noble/post-quantum, both ways, for
// many random keys: the same keys from the same seeds, noble decapsulates
// our ciphertexts and we decapsulate noble's, and a tampered ciphertext
// gives both the same implicit-rejection secret.
//
//   node mlkem_noble.mjs <mlkem_tool> <web folder> [rounds]
//
// Exits 0 on success, 77 when web/node_modules lacks the package, 1 on a
// failed check.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

const [tool, web, roundsArg] = process.argv.slice(2);
const lib = path.join(web || "", "node_modules/@noble/post-quantum/ml-kem.js");
if (!tool || !existsSync(tool)) {
  console.log(`SKIP: no mlkem_tool at ${tool}`);
  process.exit(77);
}
if (!existsSync(lib)) {
  console.log(`SKIP: ${lib} is missing (npm ci in web/)`);
  process.exit(77);
}
const { ml_kem768 } = await import(pathToFileURL(lib).href);
const rounds = Number(roundsArg || 200);

const child = spawn(tool, [], { stdio: ["pipe", "pipe", "inherit"] });
const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
async function ask(line) {
  child.stdin.write(line + "\n");
  const { value } = await lines.next();
  if (value === undefined || value.startsWith("error")) throw new Error(`mlkem_tool: "${line.slice(0, 20)}…" -> ${value}`);
  return value.split(" ");
}
const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (h) => new Uint8Array(Buffer.from(h, "hex"));
const random = (n) => crypto.getRandomValues(new Uint8Array(n));

let failures = 0;
function check(ok, what, round) {
  if (!ok) {
    failures++;
    console.log(`FAIL round ${round}: ${what}`);
  }
}

for (let i = 0; i < rounds; i++) {
  // Same seeds, same keys.
  const seed = random(64);
  const theirs = ml_kem768.keygen(seed);
  const [ek, dk] = await ask(`keygen ${hex(seed.slice(0, 32))} ${hex(seed.slice(32))}`);
  check(ek === hex(theirs.publicKey), "encapsulation key from the same seed", i);
  check(dk === hex(theirs.secretKey), "decapsulation key from the same seed", i);
  check(ek.length === 2 * 1184 && dk.length === 2 * 2400, "key sizes", i);

  // Our fresh key, their encapsulation, our decapsulation.
  const [ourEk, ourDk] = await ask("keygen");
  const e = ml_kem768.encapsulate(bytes(ourEk));
  const [secret] = await ask(`decaps ${ourDk} ${hex(e.cipherText)}`);
  check(secret === hex(e.sharedSecret), "we decapsulate noble's ciphertext", i);

  // Our encapsulation to their key, their decapsulation; and with a fixed
  // message, the same ciphertext.
  const [ct, ourSecret] = await ask(`encaps ${hex(theirs.publicKey)}`);
  check(ct.length === 2 * 1088 && ourSecret.length === 64, "ciphertext and secret sizes", i);
  check(hex(ml_kem768.decapsulate(bytes(ct), theirs.secretKey)) === ourSecret, "noble decapsulates ours", i);
  const m = random(32);
  const fixed = ml_kem768.encapsulate(theirs.publicKey, m);
  const [ct2, s2] = await ask(`encaps ${hex(theirs.publicKey)} ${hex(m)}`);
  check(ct2 === hex(fixed.cipherText) && s2 === hex(fixed.sharedSecret), "deterministic encapsulation", i);

  // A flipped bit: both give the implicit-rejection secret.
  const bad = bytes(ct);
  bad[i % bad.length] ^= 1 << i % 8;
  const [rejected] = await ask(`decaps ${dk} ${hex(bad)}`);
  check(rejected === hex(ml_kem768.decapsulate(bad, theirs.secretKey)), "same implicit rejection", i);
  check(rejected !== ourSecret, "a tampered ciphertext changes the secret", i);
}
child.stdin.end();
console.log(`${rounds} rounds, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
