// The account self-service sections, in the order the account page draws them after its own.
import { activity } from "./activity.js";
import { data } from "./data.js";
import { email } from "./email.js";
import { password } from "./password.js";
import { profile } from "./profile.js";
import { sessions } from "./sessions.js";

export const selfService = [profile, password, email, sessions, activity, data];
