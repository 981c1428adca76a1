// What a screen reader gets from the report view.
#pragma once

namespace kelvaro {

// Makes every report view answer a screen reader through its own interface; once per process.
void InstallReportViewAccessibility();

}  // namespace kelvaro
