// The data client: every request carries the page's token; every error carries the server's
// message, so the page can show it as it is.

const token = new URLSearchParams(location.search).get("token");

/** A URL for a link or an <img>, which cannot send headers: the token rides in the query. */
export function withToken(url) {
  if (!token) return url;
  return url + (url.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
}

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

/** fetch() with the token header; resolves to the Response, rejects with an ApiError whose
 * message is the server's {"error": ...} text (or the status line when there is none). */
export async function request(path, { method = "GET", body = null, signal } = {}) {
  const headers = {};
  if (token) headers["X-Corvane-Token"] = token;
  if (body) headers["Content-Type"] = "application/octet-stream";
  let res;
  try {
    res = await fetch(path, { method, body, headers, signal });
  } catch (e) {
    if (e.name === "AbortError") throw e;
    throw new ApiError("The server does not answer (was it stopped?)", 0);
  }
  if (!res.ok) {
    let message = `${res.status} ${res.statusText}`;
    try {
      const j = await res.json();
      if (j && j.error) message = j.error;
    } catch {
      // not JSON: keep the status line
    }
    throw new ApiError(message, res.status);
  }
  return res;
}

export async function getJSON(path, opts) {
  return (await request(path, opts)).json();
}

export async function getBytes(path, opts) {
  const res = await request(path, opts);
  return { res, buf: await res.arrayBuffer() };
}

export const enc = encodeURIComponent;
