/*
 * Renders one StatusSnapshot in three forms: an HTML page, a JSON document and a metrics text.
 * Text from the snapshot passes through Html or JsonString, which both walk it with AppendAsUtf8,
 * so bytes of any encoding come out as valid UTF-8. The page is drawn once on the server; its
 * script then fetches the JSON and refills the same elements. Element ids, key names and wording
 * therefore have to agree between StatusHtml, StatusJson and kScript.
 */
#include "monitor/StatusPage.h"

#include <cinttypes>
#include <cstdio>

#include "monitor/AccessLog.h"
#include "util/text.h"

namespace velk {

namespace {

// The length of the UTF-8 sequence of two to four bytes that starts text[at] (a byte
// from 0x80 up), or 0 when none does there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    // char may be signed, so each byte goes through unsigned char; otherwise the range comparisons
    // below could see negative values.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length;
    uint32_t code;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and the
    // four-byte branch stops at 0xF4 since higher leads go past U+10FFFF. A continuation byte in
    // lead position, 0x80 to 0xBF, ends in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    // Has to come before the loop: a sequence cut off by the end of the text counts as none, and
    // the loop would read past the view.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        // A continuation byte adds six bits: for E2 82 AC the code starts as 0x2, becomes 0x82 and
        // then 0x20AC, the euro sign.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// Writes c, which must be 0x80 or above, as the two-byte UTF-8 form of the code point with the
// same number: 0xE9 gives C3 A9.
void AppendLatin1(std::string& out, unsigned char c) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
}

// Walks text: ASCII bytes go to ascii(c), whole UTF-8 sequences are copied, and every
// other byte becomes its Latin-1 character.
template <typename Ascii>
void AppendAsUtf8(std::string& out, std::string_view text, Ascii ascii) {
    // The loop head has no increment: each branch moves i by what it consumed, at least one byte,
    // so the walk ends.
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ascii(c);
            ++i;
            continue;
        }
        std::size_t length = Utf8SequenceAt(text, i);
        // Only this one byte is converted and the walk tries again at the next, so a broken
        // sequence such as E2 82 before an "A" gives two Latin-1 characters and leaves the "A"
        // intact.
        if (length == 0) {
            AppendLatin1(out, c);
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
}

// HTML text: markup characters as entities, control bytes as \xHH; with lineBreaks, a
// head's CR LF, LF and TAB stay.
std::string Html(std::string_view text, bool lineBreaks = false) {
    std::string out;
    out.reserve(text.size() + 16);
    // The callback sees only bytes below 0x80, and a return in it ends the work for that one
    // character, not the walk.
    AppendAsUtf8(out, text, [&](unsigned char c) {
        switch (c) {
            case '&': out += "&amp;"; return;
            case '<': out += "&lt;"; return;
            case '>': out += "&gt;"; return;
            case '"': out += "&quot;"; return;
            // With both quote characters escaped, the result also fits inside a quoted attribute,
            // which the title of a log row needs.
            case '\'': out += "&#39;"; return;
        }
        if (lineBreaks && (c == '\r' || c == '\n' || c == '\t')) {
            // CR is dropped so that a CR LF pair leaves one LF; the script's shown function does
            // the same, so a head looks alike before and after a refresh.
            if (c != '\r') out += char(c);
            return;
        }
        // Without lineBreaks, CR, LF and TAB land here too, so a line break inside a table cell
        // shows as visible hex text.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHexByte(out, c);
            return;
        }
        out += char(c);
    });
    return out;
}

void AppendNumber(std::string& out, uint64_t value) { out += std::to_string(value); }

// Seconds with three decimals and a point whatever the locale says: JSON and the
// metrics format take no decimal comma.
std::string Seconds(double seconds) {
    // Rounds to the nearest millisecond and then works in whole numbers: 2.0567 becomes 2057 and
    // prints as 2.057. A negative input gives 0.000.
    const auto millis = static_cast<unsigned long long>(seconds < 0 ? 0 : seconds * 1000.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", millis / 1000, millis % 1000);
    return text;
}

// Shows at most the two largest units and cuts off the rest without rounding: 90061 seconds give
// "1 d 1 h", 3725 give "1 h 2 min" and 59.9 give "59 s".
std::string Duration(double seconds) {
    uint64_t whole = uint64_t(seconds);
    char text[48];
    // The largest unit is tested first, since a day's worth of seconds would also pass the hour
    // and minute tests.
    if (whole >= 86400)
        std::snprintf(text, sizeof text, "%" PRIu64 " d %" PRIu64 " h", whole / 86400, whole % 86400 / 3600);
    else if (whole >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 " h %" PRIu64 " min", whole / 3600, whole % 3600 / 60);
    else if (whole >= 60)
        std::snprintf(text, sizeof text, "%" PRIu64 " min %" PRIu64 " s", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " s", whole);
    return text;
}

// Milliseconds with three decimals, a point whatever the locale.
std::string Milliseconds(std::chrono::nanoseconds time) {
    // Cuts to whole microseconds, so 1234567 ns give 1.234. A negative time is held at zero,
    // because the unsigned cast would turn it into a huge number.
    const auto micros = static_cast<unsigned long long>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(time).count()));
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu", micros / 1000, micros % 1000);
    return text;
}

// What the window's tooltip tells of a row beside its cells.
std::string RowTimes(const LogRowInfo& info) {
    // A row without a connection has no times; the empty string tells StatusHtml to leave the
    // title attribute out.
    if (info.Connection == ConnectionId::None) return {};
    std::string text = "Started: " + IsoLocalTime(info.Started);
    if (info.Open)
        text += ", still open after " + Milliseconds(info.Duration) + " ms";
    else
        text += ", ended: " + IsoLocalTime(info.Ended) + ", took " + Milliseconds(info.Duration) + " ms";
    return text + ", bytes sent: " + std::to_string(info.BytesSent);
}

// Both lists follow the order of the cells in a row: the table header takes the captions by
// position, and kColumnKeys[i] names cells[i] in the JSON. A column that is added or moved has to
// change in both, and in the script's own list of keys.
constexpr std::array<std::string_view, kLogColumns> kColumnCaptions{"ID", "From", "Port", "Status", "Command",
                                                                    "Parameter", "HTTP"};
// The script looks these keys up by name, so a key renamed only here would make its cells read
// "undefined" after the first refresh.
constexpr std::array<std::string_view, kLogColumns> kColumnKeys{"id", "from", "port", "status", "command",
                                                                "parameter", "http"};

// The stylesheet and the script: the page's only other parts. The script draws the same
// markup as StatusHtml from /status.json.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--line:#8884;--head:#1a4fa0;--live:#2a7d2a}
*{box-sizing:border-box}
body{margin:0;padding:.5rem;font:14px/1.35 system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif}
h1{font-size:1.2rem;margin:.2rem 0}
h2{font-size:1rem;margin:1rem 0 .3rem;color:var(--head)}
h2 small{font-weight:normal;color:GrayText}
#updated{margin:0;color:GrayText;font-size:.85rem}
#updated.stale{color:#c00}
.panels{display:flex;flex-wrap:wrap;gap:.3rem;margin:.5rem 0;padding:0;list-style:none}
.panels li{border:1px solid var(--line);border-radius:3px;padding:.15rem .45rem;min-height:1.7em;min-width:3rem}
.scroll{overflow-x:auto;-webkit-overflow-scrolling:touch;max-width:100%}
table{border-collapse:collapse;font-size:.9rem}
th,td{border:1px solid var(--line);padding:.15rem .4rem;text-align:left;vertical-align:top;white-space:nowrap}
th{background:#8881}
td.wrap{white-space:normal;overflow-wrap:anywhere;min-width:8rem;max-width:28rem}
tr.live td:first-child{border-left:4px solid var(--live)}
.num{text-align:right;font-variant-numeric:tabular-nums}
.heads{display:grid;grid-template-columns:repeat(auto-fit,minmax(18rem,1fr));gap:.5rem}
pre{margin:0 0 .4rem;padding:.3rem;border:1px solid var(--line);overflow:auto;font-size:.8rem;max-height:10rem}
.empty{color:GrayText;font-style:italic}
)css";

// Waits one refresh period, fetches status.json, redraws, and sets the next timer only once the
// answer or the failure has been handled, so requests do not pile up behind a slow server. Text
// goes in through textContent or title and not as markup, so shown only has to make control
// characters visible. If draw throws, as it would on a missing list, the catch step marks the page
// stale and the loop goes on. The script is put into the page unescaped, so it must not contain a
// closing script tag.
constexpr std::string_view kScript = R"js(
(function () {
  'use strict';
  var refresh = Number(document.body.dataset.refresh) || 1000;
  var keys = ['id', 'from', 'port', 'status', 'command', 'parameter', 'http'];
  function shown(text, lineBreaks) {
    return String(text).replace(/[\x00-\x1f\x7f]/g, function (c) {
      if (lineBreaks && (c === '\n' || c === '\t')) return c;
      if (lineBreaks && c === '\r') return '';
      var code = c.charCodeAt(0).toString(16).toUpperCase();
      return '\\x' + (code.length < 2 ? '0' : '') + code;
    });
  }
  function el(name, text, cls) {
    var node = document.createElement(name);
    if (text !== undefined) node.textContent = text;
    if (cls) node.className = cls;
    return node;
  }
  function fillTable(id, rows, draw, empty) {
    var body = document.querySelector('#' + id + ' tbody');
    var fragment = document.createDocumentFragment();
    rows.forEach(function (row) { fragment.appendChild(draw(row)); });
    if (!rows.length) {
      var tr = el('tr');
      var td = el('td', empty, 'empty');
      td.colSpan = document.querySelectorAll('#' + id + ' th').length;
      tr.appendChild(td);
      fragment.appendChild(tr);
    }
    body.replaceChildren(fragment);
  }
  function fillHeads(id, heads, empty) {
    var box = document.getElementById(id);
    var fragment = document.createDocumentFragment();
    heads.forEach(function (head) { fragment.appendChild(el('pre', shown(head, true))); });
    if (!heads.length) fragment.appendChild(el('p', empty, 'empty'));
    box.replaceChildren(fragment);
  }
  function text(id, value) { document.getElementById(id).textContent = value; }
  function draw(s) {
    var panels = document.querySelectorAll('#panels li');
    s.panels.forEach(function (panel, i) { if (panels[i]) panels[i].textContent = shown(panel); });
    text('rows-shown', s.connections.rows.length + ' of ' + s.connections.ever + ' shown, ' + s.clients.count + ' live');
    fillTable('log', s.connections.rows, function (row) {
      var tr = el('tr', undefined, row.live ? 'live' : '');
      if (row.times) tr.title = row.times;
      keys.forEach(function (key) { tr.appendChild(el('td', shown(row[key]), key === 'parameter' ? 'wrap' : '')); });
      return tr;
    }, 'No connection yet');
    text('variables-shown', String(s.variables.length));
    fillTable('variables', s.variables, function (v) {
      var tr = el('tr');
      tr.appendChild(el('td', shown(v.name), 'wrap'));
      tr.appendChild(el('td', shown(v.value), 'wrap'));
      tr.appendChild(el('td', shown(v.ip)));
      return tr;
    }, 'No variable set');
    text('visitors-shown', String(s.visitors.length));
    fillTable('visitors', s.visitors, function (v) {
      var tr = el('tr');
      tr.appendChild(el('td', shown(v.ip)));
      tr.appendChild(el('td', String(v.timeout), 'num'));
      return tr;
    }, 'No visitor');
    fillHeads('requests', s.requests, 'No request yet');
    fillHeads('responses', s.responses, 'No response yet');
    text('syslog-shown', s.system_log.lines.length + ' of ' + s.system_log.ever);
    var log = document.getElementById('syslog');
    log.textContent = s.system_log.lines.map(function (line) { return shown(line); }).join('\n');
    var c = s.counters;
    text('counters-text', 'served ' + c.connections.served + ', aborted ' + c.connections.aborted +
      ', no target ' + c.connections.no_target + ', unknown method ' + c.connections.unknown_method +
      ', reclaimed ' + c.connections.reclaimed + ', closed ' + c.connections.closed +
      '; received ' + c.bytes_received + ' B, sent ' + c.bytes_sent + ' B; lingering sockets ' +
      c.lingering_sockets + '; plug-in runs ' + c.plugin_runs + ', failed ' + c.plugin_failures);
    var updated = document.getElementById('updated');
    updated.textContent = 'Updated ' + s.time + ', up ' + s.uptime_text;
    updated.className = '';
  }
  function update() {
    fetch('status.json', { cache: 'no-store' })
      .then(function (answer) {
        if (!answer.ok) throw new Error('status ' + answer.status);
        return answer.json();
      })
      .then(draw)
      .catch(function (error) {
        var updated = document.getElementById('updated');
        updated.className = 'stale';
        updated.textContent = 'Not updated since ' + updated.dataset.last + ' (' + error.message + ')';
      })
      .then(function () {
        document.getElementById('updated').dataset.last = new Date().toLocaleTimeString();
        setTimeout(update, refresh);
      });
  }
  setTimeout(update, refresh);
})();
)js";

// Builds the same sentence as the script's counters-text line, so the paragraph keeps its wording
// at the first refresh; the two have to be edited together.
std::string CountersText(const StatusSnapshot& s) {
    const auto count = [&](ConnectionOutcome outcome) { return std::to_string(s.connections[std::size_t(outcome)]); };
    return "served " + count(ConnectionOutcome::Served) + ", aborted " + count(ConnectionOutcome::Aborted) +
           ", no target " + count(ConnectionOutcome::NoTarget) + ", unknown method " +
           count(ConnectionOutcome::UnknownMethod) + ", reclaimed " + count(ConnectionOutcome::Reclaimed) +
           ", closed " + count(ConnectionOutcome::Closed) + "; received " + std::to_string(s.bytesReceived) +
           " B, sent " + std::to_string(s.bytesSent) + " B; lingering sockets " + std::to_string(s.lingeringSockets) +
           "; plug-in runs " + std::to_string(s.pluginRuns) + ", failed " + std::to_string(s.pluginFailures);
}

// Draws what fillHeads in the script draws: one pre for each head, or a single paragraph when
// there are none. Only the heads are escaped; id and empty go in as they are, so they must be
// plain literals like those StatusHtml passes.
void AppendHeads(std::string& out, const char* id, const std::vector<std::string>& heads, const char* empty) {
    out += "<div id=\"";
    out += id;
    out += "\">";
    for (const std::string& head : heads) {
        out += "<pre>";
        out += Html(head, true);
        out += "</pre>";
    }
    if (heads.empty()) {
        out += "<p class=\"empty\">";
        out += empty;
        out += "</p>";
    }
    out += "</div>";
}

// columns has to equal the number of header cells for the placeholder to span the table; the
// script counts the th elements for the same purpose. text is not escaped.
void AppendEmptyRow(std::string& out, int columns, const char* text) {
    out += "<tr><td class=\"empty\" colspan=\"" + std::to_string(columns) + "\">" + text + "</td></tr>";
}

}  // namespace

// Returns text with its quotes, so callers add none. Unlike Html it keeps control characters, as
// escapes that a parser turns back, and leaves it to the script's shown function to make them
// visible.
std::string JsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    AppendAsUtf8(out, text, [&](unsigned char c) {
        switch (c) {
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
        }
        // "<" too, so that no text can close a script element the document is put in.
        if (c < 0x20 || c == 0x7F || c == '<') {
            // The escape takes four hex digits: the fixed 00 and the two of the byte, which is
            // 0x3C for "<".
            out += "\\u00";
            AppendHexByte(out, c);
            return;
        }
        out += char(c);
    });
    out += '"';
    return out;
}

// Draws the whole page from one snapshot, so it is complete before the script runs and can be read
// without it. Elements that the script refills later carry the id it looks them up by; changing
// one here breaks the refresh.
std::string StatusHtml(const StatusSnapshot& s, int refreshMs) {
    std::string out;
    // An estimate that spares reallocations; the string still grows when the cells are longer.
    out.reserve(16384 + s.rows.size() * 160);
    out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>Velk Server status</title>";
    // Without scripts the page reloads itself instead.
    out += "<noscript><meta http-equiv=\"refresh\" content=\"" + std::to_string((refreshMs + 999) / 1000) +
           "\"></noscript><style>";
    // Goes in raw: a style element does not decode entities, so the quotes must not be escaped.
    out += kStyle;
    // The script gets the exact milliseconds and takes 1000 when the value is 0. The meta refresh
    // above counts whole seconds, rounded up: 1500 ms give 2, and 1 ms gives 1 and not 0, which
    // would reload without a pause.
    out += "</style></head>\n<body data-refresh=\"" + std::to_string(refreshMs) + "\">";
    out += "<h1>Velk Server</h1><p id=\"updated\">Updated " + Html(s.time) + ", up " + Duration(s.uptimeSeconds) +
           "</p>";

    out += "<ul id=\"panels\" class=\"panels\" aria-label=\"Status bar\">";
    // The script refills these items by position and ignores panels beyond the ones drawn here, so
    // an empty panel still needs its item.
    for (const std::string& panel : s.panels) out += "<li>" + Html(panel) + "</li>";
    out += "</ul>";

    out += "<h2>Connections <small id=\"rows-shown\">" + std::to_string(s.rows.size()) + " of " +
           std::to_string(s.rowsEver) + " shown, " + std::to_string(s.clients) + " live</small></h2>";
    out += "<div class=\"scroll\"><table id=\"log\"><thead><tr>";
    for (std::string_view caption : kColumnCaptions) {
        out += "<th>";
        out += caption;
        out += "</th>";
    }
    out += "</tr></thead><tbody>";
    for (const StatusSnapshot::Row& row : s.rows) {
        // The tag is left open here so that the title can be added before the closing bracket.
        out += row.live ? "<tr class=\"live\"" : "<tr class=\"\"";
        if (std::string times = RowTimes(row.info); !times.empty()) out += " title=\"" + Html(times) + "\"";
        out += '>';
        // Cells follow the order of LogColumn, so the index picks the class: the Parameter cell
        // may wrap, while the stylesheet keeps the others on one line.
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            out += i == std::size_t(LogColumn::Parameter) ? "<td class=\"wrap\">" : "<td class=\"\">";
            out += Html(row.cells[i]);
            out += "</td>";
        }
        out += "</tr>";
    }
    if (s.rows.empty()) AppendEmptyRow(out, kLogColumns, "No connection yet");
    out += "</tbody></table></div>";

    out += "<h2>Variables <small id=\"variables-shown\">" + std::to_string(s.variables.size()) + "</small></h2>";
    out += "<div class=\"scroll\"><table id=\"variables\"><thead><tr><th>Variablename</th><th>Value</th><th>IP</th>"
           "</tr></thead><tbody>";
    // Column order and the wrap class have to match the script's draw function for this table,
    // which replaces these rows at each refresh.
    for (const VariableRow& v : s.variables)
        out += "<tr><td class=\"wrap\">" + Html(v.Name) + "</td><td class=\"wrap\">" + Html(v.Value) + "</td><td>" +
               Html(v.IP) + "</td></tr>";
    if (s.variables.empty()) AppendEmptyRow(out, 3, "No variable set");
    out += "</tbody></table></div>";

    out += "<h2>Visitors <small id=\"visitors-shown\">" + std::to_string(s.visitors.size()) + "</small></h2>";
    out += "<div class=\"scroll\"><table id=\"visitors\"><thead><tr><th>IP</th><th>Timeout</th></tr></thead><tbody>";
    for (const VisitorRow& v : s.visitors)
        out += "<tr><td>" + Html(v.IP) + "</td><td class=\"num\">" + std::to_string(v.Timeout) + "</td></tr>";
    if (s.visitors.empty()) AppendEmptyRow(out, 2, "No visitor");
    out += "</tbody></table></div>";

    out += "<div class=\"heads\"><section><h2>Last Requests</h2>";
    // "requests" and "responses" serve twice, as element ids here and as key names in the JSON,
    // and the script uses both.
    AppendHeads(out, "requests", s.requests, "No request yet");
    out += "</section><section><h2>Last Responses</h2>";
    AppendHeads(out, "responses", s.responses, "No response yet");
    out += "</section></div>";

    out += "<h2>System log <small id=\"syslog-shown\">" + std::to_string(s.systemLog.size()) + " of " +
           std::to_string(s.systemLogEver) + "</small></h2><pre id=\"syslog\">";
    // The newline goes between lines only, as with the script's join, so the block has no empty
    // last line.
    for (std::size_t i = 0; i < s.systemLog.size(); ++i) {
        if (i) out += '\n';
        out += Html(s.systemLog[i]);
    }
    out += "</pre>";

    // The links are relative, like the script's fetch, so the page works under whatever path it is
    // served from as long as the two documents sit beside it.
    out += "<h2>Counters</h2><p id=\"counters-text\">" + Html(CountersText(s)) +
           "</p><p><a href=\"status.json\">status.json</a> · <a href=\"metrics\">metrics</a></p>";
    // Placed at the end of the body: document.body has to exist when the script reads its refresh
    // time, and the elements it fills are parsed by then. It goes in raw, since a script element
    // does not decode entities.
    out += "<script>";
    out += kScript;
    out += "</script></body></html>\n";
    return out;
}

// Puts the document together by hand: strings go through JsonString, and numbers come from
// std::to_string, Seconds or Milliseconds, whose output JSON takes unquoted. The script reads the
// keys by name, so renaming one here breaks its draw function.
std::string StatusJson(const StatusSnapshot& s) {
    std::string out;
    out.reserve(4096 + s.rows.size() * 200);
    // The uptime appears twice, as a number for programs and as the text the page shows, so that
    // the script needs no copy of Duration.
    out += "{\"time\":" + JsonString(s.time) + ",\"uptime_seconds\":" + Seconds(s.uptimeSeconds) +
           ",\"uptime_text\":" + JsonString(Duration(s.uptimeSeconds)) + ",\"panels\":[";
    for (std::size_t i = 0; i < s.panels.size(); ++i) {
        // The comma goes before each element but the first, because JSON allows none after the
        // last; the other lists below do the same.
        if (i) out += ',';
        out += JsonString(s.panels[i]);
    }
    out += "],\"clients\":{\"count\":" + std::to_string(s.clients) + ",\"max\":" + std::to_string(s.maxClients) +
           ",\"slots_busy\":" + std::to_string(s.slotsBusy) + "}";
    out += ",\"connections\":{\"ever\":" + std::to_string(s.rowsEver) + ",\"rows\":[";
    for (std::size_t r = 0; r < s.rows.size(); ++r) {
        const StatusSnapshot::Row& row = s.rows[r];
        if (r) out += ',';
        out += "{\"row\":" + std::to_string(row.index) + ",\"live\":" + (row.live ? "true" : "false");
        for (std::size_t i = 0; i < row.cells.size(); ++i) {
            // A cell can start with a comma without a test, since "row" and "live" come before it.
            // kColumnKeys needs an entry for each cell of the row.
            out += ",\"";
            out += kColumnKeys[i];
            out += "\":";
            out += JsonString(row.cells[i]);
        }
        // For a row without a connection these keys are missing altogether; the script tests
        // row.times before it sets a tooltip.
        if (row.info.Connection != ConnectionId::None) {
            out += ",\"started\":" + JsonString(IsoLocalTime(row.info.Started));
            // While the connection is open "ended" is left out, and "took_ms" holds the time so
            // far.
            if (!row.info.Open) out += ",\"ended\":" + JsonString(IsoLocalTime(row.info.Ended));
            out += ",\"took_ms\":" + Milliseconds(row.info.Duration) +
                   ",\"bytes_sent\":" + std::to_string(row.info.BytesSent) + ",\"times\":" + JsonString(RowTimes(row.info));
        }
        out += '}';
    }
    out += "]},\"variables\":[";
    for (std::size_t i = 0; i < s.variables.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":" + JsonString(s.variables[i].Name) + ",\"value\":" + JsonString(s.variables[i].Value) +
               ",\"ip\":" + JsonString(s.variables[i].IP) + "}";
    }
    out += "],\"visitors\":[";
    for (std::size_t i = 0; i < s.visitors.size(); ++i) {
        if (i) out += ',';
        out += "{\"ip\":" + JsonString(s.visitors[i].IP) + ",\"timeout\":" + std::to_string(s.visitors[i].Timeout) +
               "}";
    }
    // Writes one named array of strings. It starts with a comma, so it has to follow another
    // member of the same object; name is not escaped and must be a plain literal.
    const auto heads = [&](const char* name, const std::vector<std::string>& list) {
        out += ",\"";
        out += name;
        out += "\":[";
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ',';
            out += JsonString(list[i]);
        }
        out += ']';
    };
    // Closes the visitors array. This has to happen before the two calls below, which append to
    // out at once and would otherwise land inside it.
    out += ']';
    heads("requests", s.requests);
    heads("responses", s.responses);
    out += ",\"system_log\":{\"ever\":" + std::to_string(s.systemLogEver) + ",\"lines\":[";
    for (std::size_t i = 0; i < s.systemLog.size(); ++i) {
        if (i) out += ',';
        out += JsonString(s.systemLog[i]);
    }
    out += "]},\"counters\":{\"connections\":{";
    // Runs in enum order, so s.connections[i] and OutcomeName(i) belong together. The names are
    // plain lower-case words that need no escaping, and the script reads them as members, such as
    // c.connections.no_target.
    for (std::size_t i = 0; i < kConnectionOutcomes; ++i) {
        if (i) out += ',';
        out += '"';
        out += OutcomeName(ConnectionOutcome(i));
        out += "\":";
        AppendNumber(out, s.connections[i]);
    }
    out += "},\"requests_by_status\":{";
    for (std::size_t i = 0; i < s.requestsByStatus.size(); ++i) {
        if (i) out += ',';
        out += '"';
        // A JSON key has to be a string, so the code is quoted: seven answers with 200 give
        // "200":7. With no codes the object stays empty.
        out += std::to_string(s.requestsByStatus[i].first);
        out += "\":";
        AppendNumber(out, s.requestsByStatus[i].second);
    }
    // Inside "counters", "variables" and "visitors" are counts; the members of the same names at
    // the top level are the arrays themselves. The braces at the end close the counters and then
    // the document.
    out += "},\"bytes_received\":" + std::to_string(s.bytesReceived) +
           ",\"bytes_sent\":" + std::to_string(s.bytesSent) +
           ",\"variables\":" + std::to_string(s.variables.size()) +
           ",\"variable_bytes\":" + std::to_string(s.variableBytes) +
           ",\"visitors\":" + std::to_string(s.visitors.size()) +
           ",\"lingering_sockets\":" + std::to_string(s.lingeringSockets) +
           ",\"access_lines_dropped\":" + std::to_string(s.accessLinesDropped) +
           ",\"history_write_failures\":" + std::to_string(s.historyWriteFailures) +
           ",\"plugin_runs\":" + std::to_string(s.pluginRuns) +
           ",\"plugin_failures\":" + std::to_string(s.pluginFailures) + "}}\n";
    return out;
}

// Writes a HELP and a TYPE line for each family, followed by its samples. The lambdas append to
// out directly, so the order of the calls is the order of the text. Only numbers and fixed labels
// are taken in, no text of the snapshot, so nothing needs escaping.
std::string StatusMetrics(const StatusSnapshot& s) {
    std::string out;
    // To be called once for a name and before its samples: the format allows one HELP and one TYPE
    // line for a metric and wants its samples grouped together. A line break in help would start a
    // new line of the format.
    const auto family = [&](const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    };
    // value is a ready string, so whole numbers and the decimals of Seconds both fit. With labels
    // a line reads velk_requests_total{code="404"} 7; without them the braces are left out.
    const auto sample = [&](const char* name, const std::string& value, const std::string& labels = {}) {
        out += name;
        if (!labels.empty()) out += "{" + labels + "}";
        out += ' ';
        out += value;
        out += '\n';
    };
    // Meant for values that only grow while the server runs, since readers of the format take a
    // drop as a restart. Values that can fall, such as the busy slots, go through gauge.
    const auto counter = [&](const char* name, const char* help, uint64_t value) {
        family(name, "counter", help);
        sample(name, std::to_string(value));
    };
    // Takes a string where counter takes an integer, because the uptime has decimals.
    const auto gauge = [&](const char* name, const char* help, const std::string& value) {
        family(name, "gauge", help);
        sample(name, value);
    };
    family("velk_connections_total", "counter", "Connections ended, by how they ended.");
    // Outcomes with a count of zero are written too, so the set of samples is the same from the
    // first reading on.
    for (std::size_t i = 0; i < kConnectionOutcomes; ++i)
        sample("velk_connections_total", std::to_string(s.connections[i]),
               "outcome=\"" + std::string(OutcomeName(ConnectionOutcome(i))) + "\"");
    family("velk_requests_total", "counter", "Answers sent, by status code.");
    // Only the codes in requestsByStatus get a sample; when there are none, the family consists of
    // its two header lines.
    for (const auto& [code, count] : s.requestsByStatus)
        sample("velk_requests_total", std::to_string(count), "code=\"" + std::to_string(code) + "\"");
    counter("velk_received_bytes_total", "Bytes received from clients.", s.bytesReceived);
    counter("velk_sent_bytes_total", "Bytes sent to clients.", s.bytesSent);
    gauge("velk_clients", "Connections being served (counted in).", std::to_string(s.clients));
    gauge("velk_slots_busy", "Client slots reserved or serving.", std::to_string(s.slotsBusy));
    gauge("velk_slots", "Client slots in all.", std::to_string(s.maxClients));
    // Visitors and variables are counted by the size of the snapshot's lists, so a snapshot filled
    // with shortened lists would lower these two gauges as well.
    gauge("velk_visitors", "Visitors in the visitor table.", std::to_string(s.visitors.size()));
    gauge("velk_variables", "Variables the visitors hold.", std::to_string(s.variables.size()));
    gauge("velk_variable_bytes", "Bytes of the visitors' variable names and values.",
          std::to_string(s.variableBytes));
    gauge("velk_uptime_seconds", "Seconds since the server started.", Seconds(s.uptimeSeconds));
    gauge("velk_lingering_sockets", "Sockets of ended connections waiting for their client to close.",
          std::to_string(s.lingeringSockets));
    counter("velk_access_log_dropped_lines_total", "Access log lines dropped: standard output took none.",
            s.accessLinesDropped);
    counter("velk_history_write_failures_total", "Writes of RequestLog.txt or ResponsenLog.txt that failed.",
            s.historyWriteFailures);
    counter("velk_plugin_runs_total", "Plug-in programs run.", s.pluginRuns);
    counter("velk_plugin_failures_total", "Plug-in runs that failed.", s.pluginFailures);
    return out;
}

}  // namespace velk
