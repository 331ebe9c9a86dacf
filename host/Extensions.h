#pragma once
// The Zerbaloc browser extensions this host serves, and the name browsers
// know it by. One list: the host recognises the calling extension by these
// identifiers, and the build writes them into the manifests the browsers
// read (cmake/Manifests.cmake parses the constants below, so keep each on
// one line in this form).

#include <string_view>

// The name the manifests register the host under.
inline constexpr std::wstring_view kNativeHostName = L"com.zerbaloc.messaging_host";

// Extension identifiers, in the order the host looks for them on its
// command line: the Microsoft Edge store, the Firefox add-on (Firefox writes
// it in braces), the Chrome Web Store.
inline constexpr std::wstring_view kEdgeExtensionId = L"hnacfjolbekmgdpiphcnmfaoldkbgjei";
inline constexpr std::wstring_view kFirefoxAddonId = L"5c1e9a37-8b2d-4f60-a914-7d3b0e62c8f5";
inline constexpr std::wstring_view kChromeExtensionId = L"kdmbpfhlaneogcjibjogmaekflpnhdci";
