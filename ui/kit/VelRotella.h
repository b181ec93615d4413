#pragma once
// The mouse wheel over a list box, a number or date box or a slider that does not have the
// keyboard focus scrolls the page around it instead of changing its value: turning the wheel to
// read a long form (an account's servers, the settings) never changes a choice in passing. Once
// the box has the focus (a click, the Tab key) the wheel changes it as usual; outside a scrolling
// page the wheel keeps Qt's own behaviour. Installa runs on the interface thread after the
// application object exists; later calls do nothing.

class VelRotella {
 public:
  static void Installa();
};
