#include "internal/unlock/list.h"

namespace ostrel::unlock {

namespace {

// The list every service starts with until a downloaded one replaces it.
constexpr std::string_view kBuiltin = R"yaml(# Ostrel's built-in service-check list.
#
# Each service is asked through the line being checked, with a plain
# browser's request headers and never a cookie. The rules are conservative:
# an answer that no rule recognises reads as "unknown", never as a guess.
# Regions are two-letter codes; three-letter codes found in a page go
# through the ISO table.
version: 1
targets:
  # Netflix: two licensed titles in turn, then one of its own. A licensed
  # title that opens means the whole catalogue; only the own title opening
  # means the service works with its own titles only.
  - id: netflix
    name: Netflix
    category: streaming
    steps:
      - request:
          url: https://www.netflix.com/title/81280792
          follow_redirects: true
          max_body: 4096
        rules:
          - status: [404]
            next: true
          - status: [403]
            result: blocked
          - status: [200]
            final_url: '^https://www\.netflix\.com/(?:[a-z]{2}(?:-[a-z]{2})?/)?title/81280792'
            result: available
            region:
              from: final_url
              pattern: '^https://www\.netflix\.com/([a-z]{2})(?:-[a-z]{2})?/'
      - request:
          url: https://www.netflix.com/title/70143836
          follow_redirects: true
          max_body: 4096
        rules:
          - status: [404]
            next: true
          - status: [403]
            result: blocked
          - status: [200]
            final_url: '^https://www\.netflix\.com/(?:[a-z]{2}(?:-[a-z]{2})?/)?title/70143836'
            result: available
            region:
              from: final_url
              pattern: '^https://www\.netflix\.com/([a-z]{2})(?:-[a-z]{2})?/'
      - request:
          url: https://www.netflix.com/title/80018499
          follow_redirects: true
          max_body: 4096
        rules:
          - status: [403, 404]
            result: blocked
          - status: [200]
            result: partial
    region:
      # A missing title's page still names the country it serves.
      - request:
          url: https://www.netflix.com/title/80000000
          follow_redirects: true
          max_body: 131072
        from: body
        pattern: '"requestCountry":\{"id":"([A-Z]{2})"'

  # Disney+: the home page, following redirects; an unserved region lands
  # on the "unavailable" page.
  - id: disney-plus
    name: Disney+
    category: streaming
    steps:
      - request:
          url: https://www.disneyplus.com/
          follow_redirects: true
        rules:
          - final_url: '^https://www\.disneyplus\.com/(?:[a-z-]+/)?unavailable'
            result: blocked
          - status: [200]
            final_url: '^https://www\.disneyplus\.com/'
            header:
              name: X-Dss-Country
              pattern: '^[A-Za-z]{2}$'
            result: available
            region:
              from: header
              name: X-Dss-Country
              pattern: '^([A-Za-z]{2})$'

  # YouTube Premium: the mobile page says when the tier is not offered.
  - id: youtube-premium
    name: YouTube Premium
    category: streaming
    steps:
      - request:
          url: https://m.youtube.com/premium
          header:
            User-Agent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1'
          max_body: 1048576
        rules:
          - body: 'Premium is not available in your country'
            result: blocked
          - status: [301, 302, 303, 307]
            location: '^https://consent\.youtube\.com/'
            result: available
            region:
              from: location
              pattern: '[?&]gl=([A-Za-z]{2})'
          - status: [200]
            complete: true
            body: '"countryCode":"[A-Z]{2}"'
            result: available
            region:
              from: body
              pattern: '"countryCode":"([A-Z]{2})"'

  # ChatGPT: the API's compliance address names an unsupported country.
  - id: chatgpt
    name: ChatGPT
    category: ai
    steps:
      - request:
          url: https://api.openai.com/compliance/cookie_requirements
          max_body: 16384
        rules:
          - body: 'unsupported_country'
            result: blocked
          - status: [200]
            body: '"cookie_requirements"'
            result: available
    region:
      - request:
          url: https://chatgpt.com/cdn-cgi/trace
          max_body: 4096
        from: body
        pattern: '(?m)^loc=([A-Z]{2})$'

  # Claude: unserved regions are sent to a page of their own.
  - id: claude
    name: Claude
    category: ai
    steps:
      - request:
          url: https://claude.ai/
          follow_redirects: true
          max_body: 16384
        rules:
          - final_url: '^https://(?:www\.)?anthropic\.com/app-unavailable-in-region'
            result: blocked
          - status: [200]
            final_url: '^https://claude\.ai/'
            result: available
          - status: [403]
            final_url: '^https://claude\.ai/'
            body: '(?i)just a moment'
            result: available
    region:
      - request:
          url: https://claude.ai/cdn-cgi/trace
          max_body: 4096
        from: body
        pattern: '(?m)^loc=([A-Z]{2})$'
    blocked_regions: [CN, HK, MO, RU, BY, IR, KP, SY, CU]

  # Gemini: the consent page names the region; the app page carries a
  # three-letter country code.
  - id: gemini
    name: Gemini
    category: ai
    steps:
      - request:
          url: https://gemini.google.com/
          follow_redirects: true
          max_body: 1048576
        rules:
          - final_url: '^https://consent\.google\.com/'
            result: available
            region:
              from: final_url
              pattern: '[?&]gl=([A-Za-z]{2})'
          - status: [200]
            final_url: '^https://gemini\.google\.com/'
            body: ',2,1,200,"[A-Z]{3}"'
            result: available
            region:
              from: body
              pattern: ',2,1,200,"([A-Z]{3})"'
    blocked_regions: [CN, HK, MO, RU, BY, IR, KP, SY, CU]
)yaml";

}  // namespace

std::string_view BuiltinText() { return kBuiltin; }

}  // namespace ostrel::unlock
