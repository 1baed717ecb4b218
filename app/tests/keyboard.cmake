# The typical road through the application with the keyboard alone.
kw_add_gui_test(tst_keyboardroad)
