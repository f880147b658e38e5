/* The window module (libkavrel_window.so) as bytes inside the executable; app.cpp loads it
   from memory when the app opens. */
    .section .rodata.kavrel_window, "a"
    .balign 64
    .globl kavrel_window_module
kavrel_window_module:
    .incbin KAVREL_WINDOW_MODULE
    .globl kavrel_window_module_end
kavrel_window_module_end:
    .section .note.GNU-stack, "", %progbits
