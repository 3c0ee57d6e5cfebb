// An OpenID provider for the sign-in tests: the npm `oidc-provider` package
// with one confidential client, run on 127.0.0.1 at a free port. It prints
// its issuer URL as the first line of standard output and serves until it
// is killed.
//
// The client: code flow only, the secret sent in the token request's form
// body (client_secret_post), no PKCE asked for. Scopes openid, email and
// profile; userinfo carries email, email_verified, name and
// preferred_username.
//
// Nobody types a password here: every interaction (login, then consent) is
// finished at once for the account the test chose last with (a browser
// still signed in to the provider keeps its account: a test that changes
// the account starts a new browser)
//   PUT /peer/account   {"sub":..., "email":..., "email_verified":..., ...}
// or refused with access_denied after
//   PUT /peer/account   {"deny": true}
// GET /peer/log lists the token requests the provider received (their form
// bodies) so a test can check what the client sent.
//
// Environment: OIDC_CLIENT_ID, OIDC_CLIENT_SECRET, OIDC_REDIRECT_URI.
import http from 'node:http';
import Provider from 'oidc-provider';

const clientId = process.env.OIDC_CLIENT_ID || 'kelvo';
const clientSecret = process.env.OIDC_CLIENT_SECRET;
const redirectUri = process.env.OIDC_REDIRECT_URI;
if (!clientSecret || !redirectUri) {
  console.error('oidc peer: OIDC_CLIENT_SECRET and OIDC_REDIRECT_URI are required');
  process.exit(2);
}

let account = null;  // the claims of the account that signs in next
const accounts = new Map();  // every account set so far, by sub
const tokenRequests = [];

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function reply(res, status, body) {
  res.statusCode = status;
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify(body));
}

let provider = null;

// Finishes the interaction of this browser for the chosen account: login
// first, then a grant of every requested scope and claim.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  if (account === null || account.deny) {
    await provider.interactionFinished(req, res, {
      error: 'access_denied',
      error_description: 'the test refused this sign-in',
    }, { mergeWithLastSubmission: false });
    return;
  }
  const { prompt, params, session } = details;
  if (prompt.name === 'login') {
    await provider.interactionFinished(req, res, { login: { accountId: account.sub } },
                                       { mergeWithLastSubmission: false });
    return;
  }
  let grant = details.grantId ? await provider.Grant.find(details.grantId) : null;
  if (!grant) {
    grant = new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  }
  if (prompt.details.missingOIDCScope) grant.addOIDCScope(prompt.details.missingOIDCScope.join(' '));
  if (prompt.details.missingOIDCClaims) grant.addOIDCClaims(prompt.details.missingOIDCClaims);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { consent: { grantId } },
                                     { mergeWithLastSubmission: true });
}

async function control(req, res, path) {
  if (req.method === 'PUT' && path === '/peer/account') {
    const body = JSON.parse(await readBody(req));
    if (!body.deny && (typeof body.sub !== 'string' || body.sub === '')) {
      reply(res, 400, { error: 'sub is required' });
      return;
    }
    account = body;
    if (!body.deny) accounts.set(body.sub, body);
    reply(res, 200, { ok: true });
    return;
  }
  if (req.method === 'GET' && path === '/peer/log') {
    reply(res, 200, { tokenRequests });
    return;
  }
  reply(res, 404, { error: 'no such control route' });
}

const server = http.createServer(async (req, res) => {
  const path = new URL(req.url, 'http://peer').pathname;
  try {
    if (path.startsWith('/peer/')) {
      await control(req, res, path);
      return;
    }
    if (path.startsWith('/interaction/')) {
      await interaction(req, res);
      return;
    }
    if (req.method === 'POST' && path === '/token') {
      // Kept for the test, then handed to the provider unchanged.
      const body = await readBody(req);
      tokenRequests.push({ contentType: req.headers['content-type'] || '',
                           authorization: req.headers.authorization || '', body });
      req.body = Object.fromEntries(new URLSearchParams(body));
    }
    provider.callback()(req, res);
  } catch (err) {
    console.error('oidc peer:', err);
    if (!res.headersSent) reply(res, 500, { error: String(err) });
  }
});

server.listen(0, '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      client_secret: clientSecret,
      redirect_uris: [redirectUri],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: 'client_secret_post',
    }],
    pkce: { required: () => false },
    scopes: ['openid', 'email', 'profile'],
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['name', 'preferred_username'],
    },
    features: { devInteractions: { enabled: false } },
    interactions: { url: (ctx, i) => `/interaction/${i.uid}` },
    cookies: { keys: ['kelvo-test-peer-cookie-key'] },
    async findAccount(ctx, sub) {
      const known = accounts.get(sub);
      if (!known) return undefined;
      const claims = { ...known };
      return { accountId: sub, async claims() { return claims; } };
    },
  });
  process.stdout.write(issuer + '\n');
});
