// The sections of the account page, in the order they are drawn. A section is a module's
// export { id, render(context) }: render returns the section's element (null for none), with
// context = { app, user, reload() } (user as /me sends it; reload fetches /me again and
// draws the page anew). A new section is a new module and one line here.
import { overview } from "./overview.js";
import { passkeys } from "./passkeys.js";
import { twoStep } from "./two-step.js";
import { selfService } from "../selfservice/sections.js";

export const sections = [overview, twoStep, passkeys, ...selfService];
