// Walking the pages of an AWS listing that continues through NextToken.
#pragma once

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/aws/errors.h"

namespace app::client::aws {

// The AWS operation a listing calls, for the text of its errors.
struct Listing {
  std::string_view service_id;  // as in AWS error texts: "amp", "Organizations", ...
  std::string_view operation;   // "ListWorkspaces", ...
};

// Calls `list(in)`, then again with the NextToken of every answer that carries
// one, and hands each page to `on_page` in order. Stops at the first failed
// call and returns its error; pages handed over before it stay handed over,
// and whether they count is the caller's choice. `on_page` may return false
// to stop early, without error, once it has what it looks for.
//
// An answer whose NextToken was given before would go round for as long as
// the call's context lasts: the listing stops there with an error in the form
// of the operation's other errors, which callers report like them.
template <class In, class List, class OnPage>
base::Error ForEachPage(Listing listing, In in, List&& list, OnPage&& on_page) {
  std::set<std::string, std::less<>> seen;
  for (;;) {
    auto page = list(in);
    if (!page) return page.error();
    if constexpr (std::is_void_v<decltype(on_page(*page))>) {
      on_page(*page);
    } else if (!on_page(*page)) {
      return {};
    }
    const auto& next = page->NextToken;
    if (!next) return {};
    if (!seen.insert(*next).second) {
      return platform::aws::NewOperationError(
          listing.service_id, listing.operation,
          base::Error::New("pagination stopped: repeated NextToken"));
    }
    in.NextToken = std::move(page->NextToken);
  }
}

// Every item of every page, in page order, where `items_of(page)` is the
// page's list of them. A failed call fails the whole listing: items of pages
// already read are dropped.
template <class Item, class In, class List, class ItemsOf>
base::Result<std::vector<Item>> CollectPages(Listing listing, In in, List&& list,
                                             ItemsOf&& items_of) {
  std::vector<Item> items;
  base::Error err = ForEachPage(listing, std::move(in), list, [&](auto& page) {
    std::ranges::move(items_of(page), std::back_inserter(items));
  });
  if (err) return base::Fail(err);
  return items;
}

}  // namespace app::client::aws
