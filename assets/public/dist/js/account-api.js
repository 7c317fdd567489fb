// The account self-service calls of the API: resend the verification link, confirm a new
// address, change the password, the profile and the address, the sessions, the activity, the
// data export and the deletion. Resolve to the answer's JSON, reject with an api.ApiError.
import { ApiError, request } from "./api.js";

const auth = "/api/v1/public/auth";
const signedIn = { signedIn: true };

// A change confirmed by the current password answers a wrong one with 401 as well; that one
// is no sign that the session ended, so only the guard's own 401s (an access token that ran
// out) go through the signed-in path's refresh and retry.
async function withProof(method, path, body) {
  try {
    return await request(method, path, body);
  } catch (err) {
    if (err instanceof ApiError && err.status === 401 && err.code !== "error.err_invalid_credentials") return request(method, path, body, signedIn);
    throw err;
  }
}

export const resendVerification = (email) => request("POST", `${auth}/resend-verification`, { email });
export const confirmEmail = (token) => request("POST", `${auth}/confirm-email`, { token });
export const changePassword = (fields) => withProof("POST", `${auth}/change-password`, fields);
export const updateProfile = (fields) => request("PATCH", `${auth}/me`, fields, signedIn);
export const changeEmail = (fields) => withProof("POST", `${auth}/change-email`, fields);
export const sessions = () => request("GET", `${auth}/sessions`, undefined, signedIn);
export const endSession = (id) => request("DELETE", `${auth}/sessions/${encodeURIComponent(id)}`, undefined, signedIn);
export const endOtherSessions = () => request("POST", `${auth}/sessions/revoke-others`, undefined, signedIn);
export const events = (limit) => request("GET", `${auth}/me/events?limit=${limit}`, undefined, signedIn);
export const exportData = () => request("GET", `${auth}/me/export`, undefined, signedIn);
export const deleteAccount = (currentPassword) => withProof("DELETE", `${auth}/me`, { current_password: currentPassword });
