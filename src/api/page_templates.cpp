// The page templates held in the program. Values are always written with
// {{…}} (HTML-escaped) in text and in double-quoted attributes; the one
// unescaped kind, {{{…}}}, carries JSON literals into the my-work script.
#include <string_view>

#include "api/pages.h"

namespace kelvo::api {

// The status page template. Its meta refresh reloads every 5 s, as the footer says. Every value is
// written with {{…}} and so is HTML-escaped. Each {{#X}} section repeats per list item, and its
// {{^X}} pair renders the placeholder row only when the list is empty; each placeholder colspan
// equals its table's column count. A worker's status cell gets class idle or working from the Idle
// and Working flags, and none when neither is set. Tests search for the exact header line, so its
// wording and separators must stay.
const std::string_view kStatusTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="5">
<title>KelvoVorsk — status</title>
<style>
body { background: #0f1115; color: #d6d9de; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 14px; margin: 24px; }
h1 { font-size: 20px; margin: 0 0 16px; }
h2 { font-size: 16px; margin: 24px 0 8px; color: #9fb3ff; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 10px 4px 0; border-bottom: 1px solid #242833; vertical-align: top; }
th { color: #8a909c; font-weight: normal; }
.muted { color: #6b7280; }
.idle { color: #8a909c; }
.working, .worker, .ok { color: #4ade80; }
.bad { color: #f87171; }
.brief { color: #fbbf24; }
footer { margin-top: 24px; }
</style>
</head>
<body>
<h1>KelvoVorsk — status <span class="muted">· {{TotalWorkers}} workers · {{InProgressTasks}} in progress · {{QueuedTasks}} queued · {{DoneTasks}} done · {{FailedTasks}} failed</span></h1>

<h2>Workers &amp; sessions ({{WorkersN}})</h2>
<table>
<tr><th>Name</th><th>Status</th><th>Caps</th><th>Models</th><th>Last seen</th></tr>
{{#Workers}}
<tr><td>{{Name}}</td><td{{#Idle}} class="idle"{{/Idle}}{{#Working}} class="working"{{/Working}}>{{Status}}</td><td>{{Caps}}</td><td>{{#HasModels}}{{Models}}{{/HasModels}}{{^HasModels}}<span class="muted">—</span>{{/HasModels}}</td><td>{{LastSeen}}</td></tr>
{{/Workers}}
{{^Workers}}
<tr><td colspan="5" class="muted">none</td></tr>
{{/Workers}}
</table>

<h2>In progress — actively worked ({{InProgressN}})</h2>
<table>
<tr><th>ID</th><th>Worker</th><th>Pri</th><th>Type</th><th>Project</th><th>Brief</th></tr>
{{#InProgress}}
<tr><td>{{Short}}</td><td class="worker">{{Worker}}</td><td>{{Priority}}</td><td>{{Type}}</td><td>{{Project}}</td><td class="brief">{{Brief}}</td></tr>
{{/InProgress}}
{{^InProgress}}
<tr><td colspan="6" class="muted">nothing being worked right now</td></tr>
{{/InProgress}}
</table>

<h2>Queued — waiting ({{QueuedN}})</h2>
<table>
<tr><th>ID</th><th>Pri</th><th>Type</th><th>Project</th><th>Brief</th></tr>
{{#Queued}}
<tr><td>{{Short}}</td><td>{{Priority}}</td><td>{{Type}}</td><td>{{Project}}</td><td class="brief">{{Brief}}</td></tr>
{{/Queued}}
{{^Queued}}
<tr><td colspan="5" class="muted">queue empty</td></tr>
{{/Queued}}
</table>

<h2>Projects ({{ProjectsN}})</h2>
<table>
<tr><th>Name</th><th>Created</th></tr>
{{#Projects}}
<tr><td>{{Name}}</td><td>{{Created}}</td></tr>
{{/Projects}}
{{^Projects}}
<tr><td colspan="2" class="muted">none</td></tr>
{{/Projects}}
</table>

<h2>Endpoints ({{EndpointsN}})</h2>
<table>
<tr><th>Provider</th><th>Model</th><th>Address</th><th>Tier</th><th>Available</th></tr>
{{#Endpoints}}
<tr><td>{{Provider}}</td><td>{{Model}}</td><td>{{Address}}</td><td>{{Tier}}</td><td>{{#Available}}<span class="ok">✓</span>{{/Available}}{{^Available}}<span class="bad">✗</span>{{/Available}}</td></tr>
{{/Endpoints}}
{{^Endpoints}}
<tr><td colspan="5" class="muted">none</td></tr>
{{/Endpoints}}
</table>

<footer class="muted">auto-refreshes every 5s · {{Now}}</footer>
</body>
</html>
)HTML";

// The my-work template. NeedLogin, NameView and Board select the sign-in forms, the name form or
// the task board. WorkerJSON and ExpiresJSON go in unescaped as script literals, so they must be
// valid JSON. act posts JSON with same-origin credentials, reloads on an ok reply, and otherwise
// alerts the status and the trimmed reply. When expires is nonzero, check runs on load and every
// 20 s, rounding the time left up to minutes and warning once per mark: 14.2 minutes gives 15,
// which matches mark 15. At expiry it reloads after 1.5 s.
const std::string_view kMyTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KelvoVorsk — my work</title>
<style>
body { background: #0f1115; color: #d6d9de; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 14px; margin: 16px auto; padding: 0 12px; max-width: 900px; }
h1 { font-size: 20px; margin: 0 0 16px; }
h2 { font-size: 16px; margin: 24px 0 8px; color: #9fb3ff; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 8px 4px 0; border-bottom: 1px solid #242833; vertical-align: top; }
th { color: #8a909c; font-weight: normal; }
input, textarea, button { font: inherit; background: #1a1d24; color: #d6d9de; border: 1px solid #333846; border-radius: 4px; padding: 6px 8px; margin: 2px 0; }
textarea { width: 100%; box-sizing: border-box; min-height: 64px; }
button { cursor: pointer; background: #2563eb; border-color: #2563eb; color: #fff; }
.muted { color: #6b7280; }
.brief { color: #fbbf24; }
.hl, tr.new td { color: #4ade80; }
.right { float: right; }
.warn { background: #78350f; color: #fde68a; padding: 8px 12px; border-radius: 4px; margin-bottom: 12px; }
</style>
</head>
<body>
<div id="warn" class="warn" hidden></div>
<h1>KelvoVorsk — my work{{#HasWorker}} <span class="muted">· {{Worker}}</span>{{/HasWorker}}{{#ShowLogout}} <button id="logout" class="right" type="button">Log out</button>{{/ShowLogout}}</h1>
{{#NeedLogin}}
<h2>Sign in</h2>
<p><input id="login-user" placeholder="username" autocomplete="username" autofocus>
<input id="login-pass" type="password" placeholder="password" autocomplete="current-password">
<button id="signin" type="button">Sign in</button></p>
{{#AllowSignup}}
<p>No account? Create one:</p>
<p><input id="signup-user" placeholder="new username" autocomplete="username">
<input id="signup-pass" type="password" placeholder="new password (min 8 chars)" autocomplete="new-password">
<button id="signup" type="button">Create account &amp; sign in</button></p>
{{/AllowSignup}}
{{/NeedLogin}}
{{#NameView}}
<p>Who are you? Enter your worker name to see your board.</p>
<form method="get" action="/my"><input name="worker" placeholder="your name"> <button type="submit">Open my board</button></form>
{{/NameView}}
{{#Board}}
<h2>My tasks ({{MineN}})</h2>
<table>
<tr><th>ID</th><th>Pri</th><th>Type</th><th>Project</th><th>Brief</th><th></th></tr>
{{#Mine}}
<tr><td>{{Short}}</td><td>{{Priority}}</td><td>{{Type}}</td><td>{{Project}}</td><td class="brief">{{Brief}}</td><td><button type="button" class="done" data-id="{{ID}}">Done</button></td></tr>
{{/Mine}}
{{^Mine}}
<tr><td colspan="6" class="muted">nothing assigned to you</td></tr>
{{/Mine}}
</table>

<h2>Up for grabs ({{QueuedN}})</h2>
<table>
<tr><th>ID</th><th>Pri</th><th>Type</th><th>Project</th><th>Brief</th><th></th></tr>
{{#Queued}}
<tr><td>{{Short}}</td><td>{{Priority}}</td><td>{{Type}}</td><td>{{Project}}</td><td class="brief">{{Brief}}</td><td><button type="button" class="take" data-id="{{ID}}">Take</button></td></tr>
{{/Queued}}
{{^Queued}}
<tr><td colspan="6" class="muted">queue is empty</td></tr>
{{/Queued}}
</table>

<h2>Messages ({{MessagesN}}{{#HasUnacked}}, <span class="hl">{{UnackedN}} new</span>{{/HasUnacked}})</h2>
<table>
<tr><th>When</th><th>From</th><th>To</th><th>Message</th></tr>
{{#Messages}}
<tr{{#Unacked}} class="new"{{/Unacked}}><td>{{When}}</td><td>{{From}}</td><td>{{To}}</td><td>{{Body}}</td></tr>
{{/Messages}}
{{^Messages}}
<tr><td colspan="4" class="muted">no messages</td></tr>
{{/Messages}}
</table>

<h2>Post an update</h2>
<textarea id="note" placeholder="a note to the team (sent to everyone)"></textarea>
<p><button id="send" type="button">Send to all</button></p>
{{/Board}}
<p class="muted">{{Now}}</p>
<script>
(function () {
  "use strict";
  var worker = {{{WorkerJSON}}};
  var expires = {{{ExpiresJSON}}};

  function byId(id) { return document.getElementById(id); }
  function on(id, handler) { var el = byId(id); if (el) el.addEventListener("click", handler); }
  function postJSON(path, body) {
    return fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body)
    });
  }
  // Reloads on success; otherwise tells the status and the reply and stays.
  function act(path, body) {
    postJSON(path, body).then(function (res) {
      if (res.ok || res.status === 204) { location.reload(); return; }
      return res.text().then(function (text) {
        alert("Failed: " + res.status + " " + text.replace(/\s+$/, ""));
      });
    }, function (err) {
      alert("Failed: " + err);
    });
  }
  function taskPath(button, action) {
    return "/tasks/" + encodeURIComponent(button.getAttribute("data-id")) + "/" + action;
  }

  on("signin", function () {
    act("/login", { username: byId("login-user").value, password: byId("login-pass").value });
  });
  on("signup", function () {
    act("/signup", { username: byId("signup-user").value, password: byId("signup-pass").value });
  });
  document.querySelectorAll("button.take").forEach(function (b) {
    b.addEventListener("click", function () { act(taskPath(b, "claim"), { worker: worker }); });
  });
  document.querySelectorAll("button.done").forEach(function (b) {
    b.addEventListener("click", function () {
      act(taskPath(b, "complete"), { resultRef: "done by " + worker });
    });
  });
  on("send", function () {
    var text = byId("note").value.trim();
    if (!text) return;
    act("/messages", { sender: worker, recipient: "all", body: text });
  });
  on("logout", function () {
    var reload = function () { location.reload(); };
    fetch("/logout", { method: "POST", credentials: "same-origin" }).then(reload, reload);
  });

  if (expires) {
    var marks = [30, 25, 20, 15, 10, 5, 4, 3, 2, 1];
    var fired = {};
    var leaving = false;
    var box = byId("warn");
    var show = function (text) { box.textContent = text; box.hidden = false; };
    var check = function () {
      if (leaving) return;
      var left = expires - Date.now() / 1000;
      if (left <= 0) {
        leaving = true;
        show("Session expired — signing you out…");
        setTimeout(function () { location.reload(); }, 1500);
        return;
      }
      var minutes = Math.ceil(left / 60);
      var mark = 0;
      for (var i = marks.length - 1; i >= 0; i--) {
        if (marks[i] >= minutes) { mark = marks[i]; break; }
      }
      if (!mark || fired[mark]) return;
      fired[mark] = true;
      show("Session expires in " + minutes + " minute" + (minutes === 1 ? "" : "s") +
           ". Log out and back in to renew.");
    };
    check();
    setInterval(check, 20000);
  }
})();
</script>
</body>
</html>
)HTML";

}  // namespace kelvo::api
