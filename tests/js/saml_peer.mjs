// A SAML identity provider for the sign-in tests: the npm `samlify` package
// (XML schema checks by `@authenio/samlify-node-xmllint`) on 127.0.0.1 at a
// free port. It prints its base URL as the first line of standard output
// and serves until it is killed.
//
//   GET /metadata   the identity provider's metadata (entity id: this URL;
//                   one HTTP-Redirect sign-on service at /sso; requests
//                   must be signed)
//   GET /sso?SAMLRequest=..&SigAlg=..&Signature=..[&RelayState=..]&scenario=NAME
//                   reads the service provider's metadata from
//                   SAML_SP_METADATA_URL, checks the request against it
//                   (schema, signature by the provider's signing key) and
//                   answers, as JSON, the response of the named scenario:
//                   {"ok":true,"requestId","inResponseTo","acs",
//                    "SAMLResponse","RelayState"}
//                   The browser (the test) posts it to "acs" itself.
//   GET /unsolicited?scenario=NAME
//                   the same without a request (IdP-initiated sign-on)
// Optional query parameters of both: nameid (default ann@example.com),
// email and name (attributes "email" and "displayName", left out when not
// given). A request that fails its checks answers 400 {"ok":false,"error"}.
//
// Scenarios: ok, encrypted, encrypted-sha1, unsigned, foreign-key, tampered, wrapped, sha1,
// wrong-audience, expired, not-yet-valid, wrong-destination,
// wrong-recipient, unknown-id, failure-status, doctype.
//
// Environment: SAML_SP_METADATA_URL; SAML_IDP_KEY and SAML_IDP_CERT (PEM
// files: the key pair the metadata publishes); SAML_FOREIGN_KEY and
// SAML_FOREIGN_CERT (PEM files: a key pair nobody trusts).
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import samlify from 'samlify';
import xmllint from '@authenio/samlify-node-xmllint';

const env = (name) => {
  const v = process.env[name];
  if (!v) {
    console.error(`saml peer: ${name} is required`);
    process.exit(2);
  }
  return v;
};
const spMetadataURL = env('SAML_SP_METADATA_URL');
const idpKey = fs.readFileSync(env('SAML_IDP_KEY'), 'utf8');
const idpCert = fs.readFileSync(env('SAML_IDP_CERT'), 'utf8');
const foreignKey = fs.readFileSync(env('SAML_FOREIGN_KEY'), 'utf8');
const foreignCert = fs.readFileSync(env('SAML_FOREIGN_CERT'), 'utf8');

samlify.setSchemaValidator({ validate: xmllint.validate });

const { algorithms, StatusCode, namespace } = samlify.Constants;
const kEmailFormat = 'urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress';

let base = '';
let idps = null;

// The identity providers: all under one entity id and sign-on service;
// they differ in the key they sign with, the algorithm, and encryption.
function makeIdPs() {
  const common = {
    entityID: `${base}/metadata`,
    wantAuthnRequestsSigned: true,
    nameIDFormat: [kEmailFormat],
    singleSignOnService: [{ Binding: namespace.binding.redirect, Location: `${base}/sso` }],
  };
  const make = (extra) => samlify.IdentityProvider({
    ...common,
    signingCert: idpCert,
    privateKey: idpKey,
    requestSignatureAlgorithm: algorithms.signature.RSA_SHA256,
    ...extra,
  });
  return {
    main: make({}),
    encrypted: make({
      isAssertionEncrypted: true,
      dataEncryptionAlgorithm: algorithms.encryption.data.AES_256,
      keyEncryptionAlgorithm: algorithms.encryption.key.RSA_OAEP_MGF1P,
    }),
    sha1: make({ requestSignatureAlgorithm: algorithms.signature.RSA_SHA1 }),
    encryptedSha1: make({
      requestSignatureAlgorithm: algorithms.signature.RSA_SHA1,
      isAssertionEncrypted: true,
      dataEncryptionAlgorithm: algorithms.encryption.data.AES_256,
      keyEncryptionAlgorithm: algorithms.encryption.key.RSA_OAEP_MGF1P,
    }),
    foreign: make({ signingCert: foreignCert, privateKey: foreignKey }),
  };
}

async function fetchSP() {
  const res = await fetch(spMetadataURL);
  const text = await res.text();
  if (!res.ok) throw new Error(`service provider metadata: status ${res.status}`);
  return samlify.ServiceProvider({ metadata: text });
}

const xmlEscape = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;')
  .replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function attributeStatement(user) {
  const attrs = [];
  const add = (name, value) => attrs.push(
    `<saml:Attribute Name="${name}" NameFormat="urn:oasis:names:tc:SAML:2.0:attrname-format:basic">` +
    `<saml:AttributeValue xsi:type="xs:string">${xmlEscape(value)}</saml:AttributeValue></saml:Attribute>`);
  if (user.email) add('email', user.email);
  if (user.name) add('displayName', user.name);
  return attrs.length ? `<saml:AttributeStatement>${attrs.join('')}</saml:AttributeStatement>` : '';
}

// The tag values of the response, with the scenario's changes to them.
function tagValues(idp, sp, requestId, user, scenario) {
  const now = Date.now();
  const at = (minutes) => new Date(now + minutes * 60000).toISOString();
  const acs = sp.entityMeta.getAssertionConsumerService('post');
  const t = {
    ID: idp.entitySetting.generateID(),
    AssertionID: idp.entitySetting.generateID(),
    Destination: acs,
    Audience: sp.entityMeta.getEntityID(),
    SubjectRecipient: acs,
    Issuer: idp.entityMeta.getEntityID(),
    IssueInstant: at(0),
    StatusCode: StatusCode.Success,
    ConditionsNotBefore: at(0),
    ConditionsNotOnOrAfter: at(5),
    SubjectConfirmationDataNotOnOrAfter: at(5),
    NameIDFormat: kEmailFormat,
    NameID: user.nameid,
    InResponseTo: requestId || undefined,
  };
  switch (scenario) {
    case 'wrong-audience': t.Audience = 'https://someone-else.test/saml/metadata'; break;
    case 'expired':
      t.ConditionsNotBefore = at(-20);
      t.ConditionsNotOnOrAfter = at(-10);
      t.SubjectConfirmationDataNotOnOrAfter = at(-10);
      break;
    case 'not-yet-valid':
      t.ConditionsNotBefore = at(10);
      t.ConditionsNotOnOrAfter = at(20);
      t.SubjectConfirmationDataNotOnOrAfter = at(20);
      break;
    case 'wrong-destination': t.Destination = 'http://elsewhere.test/saml/acs'; break;
    case 'wrong-recipient': t.SubjectRecipient = 'http://elsewhere.test/saml/acs'; break;
    case 'unknown-id': t.InResponseTo = `_never-issued-${crypto.randomBytes(8).toString('hex')}`; break;
    case 'failure-status': t.StatusCode = StatusCode.Requester; break;
    default: break;
  }
  return t;
}

const kScenarios = new Set(['ok', 'encrypted', 'encrypted-sha1', 'unsigned', 'foreign-key', 'tampered', 'wrapped',
  'sha1', 'wrong-audience', 'expired', 'not-yet-valid', 'wrong-destination', 'wrong-recipient',
  'unknown-id', 'failure-status', 'doctype']);

async function respond(sp, request, query, res) {
  const scenario = query.get('scenario') || 'ok';
  if (!kScenarios.has(scenario)) throw new Error(`unknown scenario ${scenario}`);
  const user = {
    nameid: query.get('nameid') || 'ann@example.com',
    email: query.get('email') || '',
    name: query.get('name') || '',
  };
  const idp = {
    encrypted: idps.encrypted,
    sha1: idps.sha1,
    'encrypted-sha1': idps.encryptedSha1,
    'foreign-key': idps.foreign,
  }[scenario] || idps.main;
  const requestId = request ? request.extract.request.id : '';
  const tags = tagValues(idp, sp, requestId, user, scenario);
  const made = await idp.createLoginResponse(sp, request || {}, 'post', { email: user.nameid }, {
    customTagReplacement: (template) => {
      const authn = `<saml:AuthnStatement AuthnInstant="${tags.IssueInstant}">` +
        '<saml:AuthnContext><saml:AuthnContextClassRef>' +
        'urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport' +
        '</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>';
      const xml = template.replace('{AuthnStatement}', authn)
        .replace('{AttributeStatement}', attributeStatement(user));
      return { id: tags.ID, context: samlify.SamlLib.replaceTagsByValue(xml, tags) };
    },
    relayState: query.get('RelayState') || undefined,
  });
  let xml = Buffer.from(made.context, 'base64').toString('utf8');
  switch (scenario) {
    case 'unsigned':
      xml = xml.replace(/<ds:Signature[\s\S]*?<\/ds:Signature>/g, '');
      break;
    case 'tampered':
      xml = xml.replace(`>${xmlEscape(user.nameid)}</saml:NameID>`, '>eve@example.com</saml:NameID>');
      break;
    case 'wrapped': {
      // An unsigned assertion of the attacker's placed before the signed one.
      const start = xml.indexOf('<saml:Assertion');
      const end = xml.indexOf('</saml:Assertion>') + '</saml:Assertion>'.length;
      const evil = xml.slice(start, end)
        .replace(/<ds:Signature[\s\S]*?<\/ds:Signature>/, '')
        .replace(/ ID="[^"]*"/, ' ID="_wrapped"')
        .replace(/>[^<]*<\/saml:NameID>/, '>admin</saml:NameID>');
      xml = xml.slice(0, start) + evil + xml.slice(start);
      break;
    }
    case 'doctype':
      xml = '<!DOCTYPE r [<!ENTITY who "admin">]>' + xml;
      break;
    default: break;
  }
  res.statusCode = 200;
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify({
    ok: true,
    requestId,
    inResponseTo: tags.InResponseTo || '',
    acs: tags.Destination,
    SAMLResponse: Buffer.from(xml, 'utf8').toString('base64'),
    RelayState: query.get('RelayState') || '',
  }));
}

// The signed part of a redirect: the three parameters as they came.
function octetString(rawQuery) {
  const parts = {};
  for (const p of rawQuery.split('&')) {
    const name = p.split('=')[0];
    if (['SAMLRequest', 'RelayState', 'SigAlg'].includes(name)) parts[name] = p;
  }
  return ['SAMLRequest', 'RelayState', 'SigAlg'].filter((n) => n in parts)
    .map((n) => parts[n]).join('&');
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, base);
  try {
    if (req.method === 'GET' && url.pathname === '/metadata') {
      res.setHeader('Content-Type', 'application/samlmetadata+xml');
      res.end(idps.main.getMetadata());
      return;
    }
    if (req.method === 'GET' && url.pathname === '/sso') {
      const sp = await fetchSP();
      const query = Object.fromEntries(url.searchParams);
      let request;
      try {
        request = await idps.main.parseLoginRequest(sp, 'redirect', {
          query, octetString: octetString(url.search.slice(1)),
        });
      } catch (err) {
        res.statusCode = 400;
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ ok: false, error: `request refused: ${err.message || err}` }));
        return;
      }
      await respond(sp, request, url.searchParams, res);
      return;
    }
    if (req.method === 'GET' && url.pathname === '/unsolicited') {
      await respond(await fetchSP(), null, url.searchParams, res);
      return;
    }
    res.statusCode = 404;
    res.end();
  } catch (err) {
    console.error('saml peer:', err);
    res.statusCode = 500;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ ok: false, error: String(err && err.message ? err.message : err) }));
  }
});

server.listen(0, '127.0.0.1', () => {
  base = `http://127.0.0.1:${server.address().port}`;
  idps = makeIdPs();
  process.stdout.write(base + '\n');
});
