// Where the API lives. Empty: the origin that served this page (the server serves the front end
// itself). A front end served from another origin is given the server's address here, for
// example "http://localhost:3000"; it then signs requests with the access token instead of the
// server's cookies, which a cross-origin page cannot use (see api.js).
export const apiBase = "";
