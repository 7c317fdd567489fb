// Checks an OpenAPI document against the OpenAPI 3.0 schema and the counts the
// portal's document must keep: 19 operations, 2 security schemes, 17 schemas.
import { readFile } from "node:fs/promises";
import SwaggerParser from "@apidevtools/swagger-parser";

const expected = { operations: 19, securitySchemes: 2, schemas: 17 };
const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

function fail(message) {
  console.error(`openapi: FAIL: ${message}`);
  process.exit(1);
}

const file = process.argv[2];
if (!file) fail("usage: node validate.mjs <openapi.json>");

let text;
try {
  text = await readFile(file, "utf8");
} catch (err) {
  fail(`cannot read ${file}: ${err.message}`);
}

let doc;
try {
  doc = JSON.parse(text);
} catch (err) {
  fail(`${file} is not JSON: ${err.message}`);
}
if (doc.openapi !== "3.0.3") fail(`"openapi" is ${JSON.stringify(doc.openapi)}, want "3.0.3"`);

try {
  // validate() dereferences in place, so give it a copy and count on the original.
  await SwaggerParser.validate(structuredClone(doc));
} catch (err) {
  fail(`${file} is not a valid OpenAPI document: ${err.message}`);
}

const operationIds = Object.values(doc.paths ?? {}).flatMap((item) =>
  methods.filter((m) => m in item).map((m) => item[m].operationId),
);
const counts = {
  operations: operationIds.length,
  securitySchemes: Object.keys(doc.components?.securitySchemes ?? {}).length,
  schemas: Object.keys(doc.components?.schemas ?? {}).length,
};
const wrong = Object.keys(expected).filter((k) => counts[k] !== expected[k]);
if (wrong.length > 0) {
  fail(wrong.map((k) => `${counts[k]} ${k}, want ${expected[k]}`).join("; "));
}

console.log(
  `openapi: OK: ${file} is valid OpenAPI ${doc.openapi} with ` +
    `${counts.operations} operations, ${counts.securitySchemes} security schemes, ` +
    `${counts.schemas} schemas`,
);
