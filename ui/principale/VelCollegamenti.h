#pragma once
// Plugs the windows of the interface libraries below the main window (calendar and task views,
// settings with the writing section, the compose window, the archive-move window) into its seams.
// Called once at start-up, before the main window is made.
void VelCollegaFinestre();
