// Checks an OpenAPI document against the OpenAPI 3.0 schema and that it keeps what the
// portal's document must list: its 19 operations (the four repository ones deprecated, as no
// route serves them), the 2 security schemes and 17 schemas. More may be listed.
import { readFile } from "node:fs/promises";
import SwaggerParser from "@apidevtools/swagger-parser";

const kept = {
  operations: ["getHealth", "getLanguages", "getTranslations", "reloadTranslations", "login", "register", "completeRegistration", "forgotPassword", "resetPassword", "logout", "refreshToken", "getMe", "googleLogin", "googleCallback", "getRepos", "getYears", "getQuarters", "getIssues", "getSettings"],
  securitySchemes: ["CookieAuth", "BearerAuth"],
  schemas: ["LoginRequest", "RegisterRequest", "CompleteRegistrationRequest", "ResetPasswordRequest", "AuthResponse", "UserSession", "Error", "Language", "QuarterData", "IssueTimeSummary", "PaginatedIssues", "SettingsResponse", "AppSettings", "ServerSettings", "AuthSettings", "FeatureFlags", "VersionInfo"],
};
const deprecated = ["getRepos", "getYears", "getQuarters", "getIssues"];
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

const operations = Object.values(doc.paths ?? {}).flatMap((item) =>
  methods.filter((m) => m in item).map((m) => item[m]),
);
const present = {
  operations: operations.map((op) => op.operationId),
  securitySchemes: Object.keys(doc.components?.securitySchemes ?? {}),
  schemas: Object.keys(doc.components?.schemas ?? {}),
};
const counts = Object.fromEntries(Object.entries(present).map(([k, v]) => [k, v.length]));
const missing = Object.keys(kept).flatMap((k) => kept[k].filter((name) => !present[k].includes(name)).map((name) => `${k}: ${name}`));
if (missing.length > 0) fail(`missing ${missing.join(", ")}`);
const notDeprecated = operations.filter((op) => deprecated.includes(op.operationId) && op.deprecated !== true);
if (notDeprecated.length > 0) fail(`not marked deprecated: ${notDeprecated.map((op) => op.operationId).join(", ")}`);
const ids = present.operations;
if (new Set(ids).size !== ids.length) fail("an operationId is used twice");

console.log(
  `openapi: OK: ${file} is valid OpenAPI ${doc.openapi} with ` +
    `${counts.operations} operations, ${counts.securitySchemes} security schemes, ` +
    `${counts.schemas} schemas`,
);
