// module qslog
